// init's table of actions ("/etc/inittab" or the built-in one), its
// messages and the console's modes.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "init/init.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"

namespace {

// Texts held in the rows of these tables, not pointed to: they then need no
// relocation at start and stay in read-only data.
struct Keyword {
    // Sized for the longest keyword: "ctrlaltdel" is 10 characters plus the NUL.
    char name[11];
    uint8_t kind;
};
constexpr Keyword inittab_keywords[] = {
    {"sysinit", ACT_SYSINIT},
    {"respawn", ACT_RESPAWN},
    {"askfirst", ACT_ASKFIRST},
    {"wait", ACT_WAIT},
    {"once", ACT_ONCE},
    {"ctrlaltdel", ACT_CTRLALTDEL},
    {"shutdown", ACT_SHUTDOWN},
    {"restart", ACT_RESTART},
};

struct BuiltinAction {
    uint8_t kind;
    // "/dev/tty2" takes 9 characters plus the NUL, and "/etc/init.d/rcS" below takes 15 plus the
    // NUL, so both arrays are exactly full.
    char terminal[10];
    char command[16];
};
// Used when there is no /etc/inittab; sysinit stands last, but actions run
// by kind.
constexpr BuiltinAction builtin_inittab[] = {
    {ACT_CTRLALTDEL, "", "reboot"},
    {ACT_SHUTDOWN, "", "umount -a -r"},
    {ACT_RESTART, "", "init"},
    {ACT_ASKFIRST, "", "-/bin/sh"},
    {ACT_ASKFIRST, "/dev/tty2", "-/bin/sh"},
    {ACT_ASKFIRST, "/dev/tty3", "-/bin/sh"},
    {ACT_ASKFIRST, "/dev/tty4", "-/bin/sh"},
    {ACT_SYSINIT, "", "/etc/init.d/rcS"},
};

constexpr int MSG_TEXT_MAX = 125;

} // namespace

// Builds the line once and writes it to the chosen places. errno is restored on each return path,
// so a caller can still report the error it had before.
void init_message(InitState* st, unsigned where, const char* fmt, ...)
{
    int saved_errno = errno;
    char msg[1 + MSG_TEXT_MAX + 2];
    msg[0] = '\r';
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg + 1, MSG_TEXT_MAX + 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    // vsnprintf returns the untruncated length. A text of 200 characters gives n = 125, the
    // newline replaces the NUL at msg[126], and len is 127.
    if (n > MSG_TEXT_MAX)
        n = MSG_TEXT_MAX;
    msg[1 + n] = '\n';
    size_t len = (size_t)n + 2;

    if (where & MSG_LOG) {
        if (st->log_fd < 0) {
            if (!st->log_device_path) {
                st->log_fd = 2;
            } else {
                st->log_fd =
                    device_open(st->log_device_path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_APPEND);
                // log_fd stays negative here, so the next log message tries the device again; this
                // one goes to standard error even if only MSG_LOG was asked for.
                if (st->log_fd < 0) {
                    ob_error_msg("can't log to %s", st->log_device_path);
                    full_write(2, msg, len);
                    errno = saved_errno;
                    return;
                }
                close_on_exec_on(st->log_fd);
            }
        }
        full_write(st->log_fd, msg, len);
        // The log is standard error itself, so going on would print a message for both places
        // twice.
        if (st->log_fd == 2) {
            errno = saved_errno;
            return;
        }
    }
    if (where & MSG_CONSOLE)
        full_write(2, msg, len);
    errno = saved_errno;
}

// An entry with the same command and terminal only changes its kind and keeps its pid and place.
// reload_inittab() relies on this: it marks all entries ACT_ONCE, and those still in the file get
// their kind back here without a second process being started.
void add_init_action(InitState* st, uint8_t kind, const char* command, const char* terminal)
{
    // an askfirst shell on /dev/null could never be asked
    if (kind == ACT_ASKFIRST && strcmp(terminal, "/dev/null") == 0)
        return;
    init_action** link = &st->actions;
    for (init_action* a; (a = *link) != nullptr; link = &a->next) {
        if (strcmp(a->command, command) == 0 && strcmp(a->terminal, terminal) == 0) {
            a->action = kind;
            return;
        }
    }
    init_action* a = (init_action*)xzalloc(sizeof(init_action));
    a->action = kind;
    snprintf(a->terminal, sizeof a->terminal, "%s", terminal);
    snprintf(a->command, sizeof a->command, "%s", command);
    *link = a;
}

// Unlinks and frees the record only; a process it started keeps running. A victim that is not in
// the list is left alone.
void delete_init_action(InitState* st, init_action* victim)
{
    for (init_action** link = &st->actions; *link; link = &(*link)->next) {
        if (*link == victim) {
            *link = victim->next;
            free(victim);
            return;
        }
    }
}

void free_init_actions(InitState* st)
{
    while (st->actions)
        delete_init_action(st, st->actions);
}

// Cuts the line in place at its first three colons, so later colons stay in the command, and
// *command points into the line. "tty2::respawn:/bin/a b:c" gives terminal "/dev/tty2", kind
// ACT_RESPAWN and command "/bin/a b:c". The second field is not looked at.
bool parse_inittab_line(
    char* line, uint8_t* kind, const char** command, char (&terminal)[INIT_TERMINAL_SIZE])
{
    // id:runlevels:kind:command; every colon present and none the last character
    char* colon[3];
    char* p = line;
    for (char*& c : colon) {
        c = strchr(p, ':');
        if (!c || !c[1])
            return false;
        *c = '\0';
        p = c + 1;
    }
    const char* keyword = colon[1] + 1;
    *kind = 0;
    for (const Keyword& k : inittab_keywords)
        if (strcmp(k.name, keyword) == 0)
            *kind = k.kind;
    if (!*kind)
        return false;
    *command = colon[2] + 1;
    const char* id = line;
    if (!*id) {
        terminal[0] = '\0';
    } else {
        if (strncmp(id, "/dev/", 5) == 0)
            id += 5;
        // "/dev/" plus 26 characters plus the NUL fills the 32 bytes. With the prefix dropped
        // first, "tty2" and "/dev/tty2" name the same terminal and so match in add_init_action().
        snprintf(terminal, INIT_TERMINAL_SIZE, "/dev/%.26s", id);
    }
    return true;
}

// Merges into the existing table rather than clearing it; a reload removes stale entries
// afterwards. Any failure to open the file selects the built-in actions.
void read_inittab(InitState* st)
{
    FILE* f = fopen(st->inittab_path, "re");
    if (!f) {
        for (const BuiltinAction& b : builtin_inittab)
            add_init_action(st, b.kind, b.command, b.terminal);
        return;
    }
    // lines of at most 255 characters; a longer one goes on as the next line
    char buf[INIT_COMMAND_MAX + 1];
    char whole[INIT_COMMAND_MAX + 1];
    while (fgets(buf, sizeof buf, f)) {
        char* line = buf + strspn(buf, " \t");
        if (*line == '\n' || *line == '#' || *line == '\0')
            continue;
        line[strcspn(line, "\n")] = '\0';
        // Parsing writes NULs into the line, so the error message needs this copy; it fits because
        // both buffers have the same size.
        strcpy(whole, line);
        uint8_t kind;
        const char* command;
        char terminal[INIT_TERMINAL_SIZE];
        if (parse_inittab_line(line, &kind, &command, terminal))
            add_init_action(st, kind, command, terminal);
        else
            init_message(st, MSG_LOG | MSG_CONSOLE, "Bad inittab entry: %s", whole);
    }
    fclose(f);
}

// Must run before the first logged message, since init_message() keeps the descriptor it opened
// and would not notice a later change of path. On a serial port, a TERM other than "linux" is
// kept.
void apply_console_kind(InitState* st, bool serial)
{
    const char* term = getenv("TERM");
    if (serial) {
        if (!term || strcmp(term, "linux") == 0)
            setenv("TERM", "vt102", 1);
        st->log_device_path = nullptr;
    } else if (!term) {
        setenv("TERM", "linux", 1);
    }
}

void set_console_modes()
{
    struct termios tty;
    // Descriptor 0 is not a terminal, or is closed: there are no modes to set.
    if (tcgetattr(0, &tty) != 0)
        return;
    tty.c_cc[VINTR] = 3; // Ctrl-C
    tty.c_cc[VQUIT] = 28; // Ctrl-backslash
    tty.c_cc[VERASE] = 127; // DEL
    tty.c_cc[VKILL] = 21; // Ctrl-U
    tty.c_cc[VEOF] = 4; // Ctrl-D
    tty.c_cc[VSTART] = 17; // Ctrl-Q
    tty.c_cc[VSTOP] = 19; // Ctrl-S
    tty.c_cc[VSUSP] = 26; // Ctrl-Z
    tty.c_line = 0;
    // Keeps the line's speed, character size, stop bits and parity, so that a serial console stays
    // readable; the other control flags are cleared and rebuilt below.
    tty.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
    tty.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty.c_iflag = ICRNL | IXON | IXOFF;
    tty.c_oflag = OPOST | ONLCR;
    tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    tcsetattr(0, TCSANOW, &tty);
}
