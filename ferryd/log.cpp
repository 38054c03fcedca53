// The server log, the status log and the session register.
#include "ferryd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int statuslog_fd = -1;
// A second descriptor on the status log, with its own file offset, so reading does not depend on
// where the writer stands.
int statuslogforreading = -1;
// Grows with each emptying done by this process, so a reader can tell that its old position no
// longer holds.
int statuslog_truncations = 0;
int logfile_fd = -1;
bool use_syslog = false;
int utmp_fd = -1;
// Byte offset of this session's record in the register, or -1 while it has none.
off_t utmp_slot = -1;

constexpr off_t STATUSLOG_LIMIT = 102401;
// Longest message without its terminating zero; buffers are declared one larger, and longer text
// is cut.
constexpr size_t MSG_MAX = 1023;

void format_msg(char* out, const char* fmt, va_list ap)
{
    int n = vsnprintf(out, MSG_MAX + 1, fmt, ap);
    if (n < 0)
        out[0] = 0;
}

// Start and length are left at zero, which covers the whole file including records added later.
// The call waits for other holders and is repeated when a signal interrupts it.
bool lock_utmp(short type)
{
    struct flock fl { };
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    while (fcntl(utmp_fd, F_SETLKW, &fl) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

void unlock_utmp()
{
    struct flock fl { };
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(utmp_fd, F_SETLK, &fl);
}

// pread leaves the file offset alone, so processes sharing the descriptor do not disturb each
// other. A short read counts as the end of the register.
bool read_record(off_t off, session_record& r)
{
    return pread(utmp_fd, &r, sizeof r, off) == static_cast<ssize_t>(sizeof r);
}

} // namespace

int statuslog_reader()
{
    return statuslogforreading;
}
int statuslog_truncation_count()
{
    return statuslog_truncations;
}

bool log_init()
{
    const char* lf = config_getoption("LOGFILE");
    // Closes what an earlier call opened, so calling log_init again leaks no descriptors.
    log_end();
    if (str_ieq(lf, "syslog")) {
        const char* prog = strrchr(global_argv[0], '/');
        openlog(prog ? prog + 1 : global_argv[0], LOG_PID | LOG_NDELAY, LOG_DAEMON);
        use_syslog = true;
    } else if (*lf) {
        // O_APPEND puts each write at the current end, so several processes can log to one file
        // without overwriting each other.
        logfile_fd = cloexec_open(lf, O_WRONLY | O_APPEND | O_CREAT, 0666);
        if (logfile_fd < 0) {
            control_printf(
                2, "421-Could not open log file.\r\n421 Server disabled for security reasons.");
            return false;
        }
    }
    // Unlike the log file, the status log is optional: if it cannot be opened, ferryd_statuslog
    // returns without doing anything.
    statuslog_fd = cloexec_open(STATUSLOG_PATH, O_WRONLY | O_APPEND | O_CREAT, 0666);
    statuslogforreading = cloexec_open(STATUSLOG_PATH, O_RDONLY);
    return true;
}

void ferryd_log(const char* fmt, ...)
{
    if (!use_syslog && logfile_fd < 0)
        return;
    char msg[MSG_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    format_msg(msg, fmt, ap);
    va_end(ap);
    if (use_syslog) {
        // The message goes in as an argument, because a percent sign in it would otherwise be read
        // as a format.
        syslog(LOG_INFO, "%s", msg);
        return;
    }
    time_t now = time(nullptr);
    char tbuf[32];
    ctime_r(&now, tbuf);
    // Cuts off the newline that ctime_r puts at index 24.
    tbuf[24] = 0;
    char line[MSG_MAX + 400];
    int n = snprintf(
        line, sizeof line, "%s %s[%i]: %s", tbuf, global_argv[0], static_cast<int>(getpid()), msg);
    if (n > 0) {
        size_t len =
            static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
        ssize_t w = write(logfile_fd, line, len);
        (void)w;
    }
}

void ferryd_statuslog(int type, int outcome, const char* fmt, ...)
{
    if (statuslog_fd < 0)
        return;
    char msg[MSG_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    format_msg(msg, fmt, ap);
    va_end(ap);
    struct stat st;
    // Tested before the write, so the file may pass the limit by a line and is emptied at the next
    // message.
    if (fstat(statuslog_fd, &st) == 0 && st.st_size >= STATUSLOG_LIMIT) {
        // The file was opened before any change of root or ids, so emptying it
        // through the descriptor works for every session.
        if (ftruncate(statuslog_fd, 0) == 0) {
            // The old offset would lie beyond the end of the emptied file, and new lines would go
            // unread until the file had grown past it.
            if (statuslogforreading >= 0)
                lseek(statuslogforreading, 0, SEEK_SET);
            statuslog_truncations++;
        }
    }
    char line[MSG_MAX + 64];
    int n = snprintf(
        line, sizeof line, "%i %i %i %s\n", static_cast<int>(getpid()), type, outcome, msg);
    if (n > 0) {
        size_t len =
            static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
        ssize_t w = write(statuslog_fd, line, len);
        (void)w;
    }
}

// The descriptors return to -1, which turns the logging functions into no-ops and makes a second
// call harmless.
void log_end()
{
    if (use_syslog)
        closelog();
    use_syslog = false;
    if (logfile_fd >= 0)
        close(logfile_fd);
    logfile_fd = -1;
    if (statuslog_fd >= 0)
        close(statuslog_fd);
    statuslog_fd = -1;
    if (statuslogforreading >= 0)
        close(statuslogforreading);
    statuslogforreading = -1;
}

void ferrydutmp_open_for_parent()
{
    if (utmp_fd < 0)
        utmp_fd = cloexec_open(FERRYDUTMP_PATH, O_RDWR | O_CREAT, 0666);
}

void ferrydutmp_close()
{
    if (utmp_fd >= 0)
        close(utmp_fd);
    utmp_fd = -1;
    utmp_slot = -1;
}

bool ferrydutmp_init()
{
    // A descriptor that is already open is reused; the slot is reset below, since this session has
    // not claimed a record yet.
    if (utmp_fd < 0)
        utmp_fd = cloexec_open(FERRYDUTMP_PATH, O_RDWR | O_CREAT, 0666);
    if (utmp_fd < 0) {
        ferryd_log("Could not open log file %s.", FERRYDUTMP_PATH);
        control_printf(2, "421-Could not open file %s\r\n421 Server disabled for security reasons.",
            FERRYDUTMP_PATH);
        return false;
    }
    utmp_slot = -1;
    return true;
}

// A login claims a record, and a later call with login false rewrites the same record with in_use
// at zero, which frees it for others.
void ferrydutmp_log(const ferryd_session& s, bool login)
{
    if (utmp_fd < 0)
        return;
    session_record r {};
    r.pid = static_cast<int32_t>(getpid());
    if (!lock_utmp(F_WRLCK))
        return;
    if (login) {
        r.in_use = 1;
        mystrncpy(r.user, s.user, 64);
        strncpy(r.host, s.remotehostname, sizeof r.host);
        session_record cur;
        off_t off = 0;
        // Takes the first free record, or the end of the file if all are in use. Search and write
        // share one exclusive lock, so two logins cannot claim the same place.
        while (read_record(off, cur) && cur.in_use)
            off += static_cast<off_t>(sizeof cur);
        utmp_slot = off;
    }
    r.time = static_cast<int32_t>(time(nullptr));
    if (utmp_slot >= 0) {
        ssize_t w = pwrite(utmp_fd, &r, sizeof r, utmp_slot);
        (void)w;
    }
    unlock_utmp();
}

void ferrydutmp_end(const ferryd_session& s)
{
    if (utmp_fd < 0)
        return;
    // A session that did not log in owns no record and has nothing to free.
    if (utmp_slot >= 0)
        ferrydutmp_log(s, false);
    ferrydutmp_close();
}

// The callback runs with the register locked. It must not call another ferrydutmp function that
// locks, since these locks do not nest and the inner unlock would release this one.
void ferrydutmp_foreach(void (*fn)(const session_record&, void*), void* arg)
{
    if (utmp_fd < 0 || !lock_utmp(F_RDLCK))
        return;
    session_record r;
    for (off_t off = 0; read_record(off, r); off += static_cast<off_t>(sizeof r))
        if (r.in_use)
            fn(r, arg);
    unlock_utmp();
}

// The name "*" counts every session in use. The result is also 0 when the register is not open or
// cannot be locked.
int ferrydutmp_usercount(const char* uname)
{
    struct ctx {
        const char* name;
        int n;
    } c {uname, 0};
    ferrydutmp_foreach(
        [](const session_record& r, void* a) {
            auto* cx = static_cast<ctx*>(a);
            char u[66];
            mystrncpy(u, r.user, 64);
            if (strcmp(cx->name, "*") == 0 || strcmp(u, cx->name) == 0)
                cx->n++;
        },
        &c);
    return c.n;
}

bool ferrydutmp_pidexists(int32_t pid)
{
    struct ctx {
        int32_t pid;
        bool found;
    } c {pid, false};
    ferrydutmp_foreach(
        [](const session_record& r, void* a) {
            auto* cx = static_cast<ctx*>(a);
            if (r.pid == cx->pid)
                cx->found = true;
        },
        &c);
    return c.found;
}

void ferrydutmp_remove_pid(int32_t pid)
{
    if (utmp_fd < 0 || !lock_utmp(F_WRLCK))
        return;
    session_record r;
    static const session_record zero {};
    // Goes on after a match, so every record with this process id is cleared. The file keeps its
    // size and the cleared records can be claimed again.
    for (off_t off = 0; read_record(off, r); off += static_cast<off_t>(sizeof r))
        if (r.pid == pid) {
            ssize_t w = pwrite(utmp_fd, &zero, sizeof zero, off);
            (void)w;
        }
    unlock_utmp();
}
