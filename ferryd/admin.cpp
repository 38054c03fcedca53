// The administrative console: ADMIN_LOGIN and its command loop.
#include "ferryd.h"

#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs a small console for the administrator on a control connection that has not logged in as a
// user. command_admin_login checks two passwords, switches off the control time-out and then calls
// admin_one_line until a handler returns something other than go_on. admin_one_line finds the
// handler in admin_table by the start of the line. admin_log loops inside its handler and calls
// admin_one_line itself, so commands still work while the log is sent; s.mystatuslog is the flag
// they share, and -1 ends that loop.
outcome admin_who(ferryd_session&, char*)
{
    static const char head[] =
        "200-User listing follows.\n200-PID       User           Host                Login time\n";
    control_write_raw(head, sizeof head - 1);
    ferrydutmp_foreach(
        [](const session_record& r, void*) {
            char u[66], h[257], ct[32], line[512];
            mystrncpy(u, r.user, 64);
            memcpy(h, r.host, 256);
            h[256] = 0;
            time_t t = r.time;
            // ctime_r's text ends in a line feed, which also ends the listing line, so the
            // fallback has to supply one too.
            if (!ctime_r(&t, ct))
                strcpy(ct, "\n");
            int n = snprintf(
                line, sizeof line, "200-%-10i%-15s%-20s%s", static_cast<int>(r.pid), u, h, ct);
            // snprintf returns the length the full text would have had, so the count is capped at
            // the 511 characters that line can really hold.
            if (n > 0)
                control_write_raw(line,
                    static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                         : sizeof line - 1);
        },
        nullptr);
    static const char tail[] = "200 User listing finished.\n";
    control_write_raw(tail, sizeof tail - 1);
    return outcome::go_on;
}

outcome admin_kick(ferryd_session&, char* arg)
{
    long pid = strtol(arg, nullptr, 10);
    // strtol gives 0 for text without digits, and kill() takes 0 or a negative number as a process
    // group, so only positive values go on.
    if (pid <= 0 || pid > INT32_MAX) {
        control_printf(2, "500 Error: Given PID is not valid.");
    } else if (!ferrydutmp_pidexists(static_cast<int32_t>(pid))) {
        control_printf(2, "500 Error: The given PID does not belong to ferryd.");
    } else if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
        control_printf(2, "500 Error: %s.", strerror(errno));
    } else {
        control_printf(2, "200 OK");
    }
    return outcome::go_on;
}

outcome admin_getconf(ferryd_session&, char*)
{
    control_printf(2, "500 Not implemented yet.");
    return outcome::go_on;
}

outcome admin_stoplog(ferryd_session& s, char*)
{
    // Only the session's copy of the descriptor number is dropped, nothing is closed. admin_log
    // sees the -1 after this handler returns and sends its 202 reply.
    s.mystatuslog = -1;
    control_printf(1, "201 Stopping logfile transmission.");
    return outcome::go_on;
}

outcome admin_quit(ferryd_session&, char*)
{
    control_printf(1, "221 See you later...");
    return outcome::end;
}

// Declared early because the table needs admin_log, while admin_log calls admin_one_line, which
// reads the table.
outcome admin_log(ferryd_session& s, char*);

struct admin_command {
    const char* name;
    outcome (*fn)(ferryd_session&, char*);
};
constexpr admin_command admin_table[] = {
    {"ADMIN_GETCONF", admin_getconf},
    {"ADMIN_LOG", admin_log},
    {"ADMIN_STOPLOG", admin_stoplog},
    {"ADMIN_WHO", admin_who},
    {"ADMIN_KICK", admin_kick},
    {"ADMIN_QUIT", admin_quit},
};

// Reads and runs one console line; the end of input ends the session.
outcome admin_one_line(ferryd_session& s)
{
    char line[CMD_LINE_MAX + 2];
    bool overlong;
    int n = control_getline(s, line, CMD_LINE_MAX + 1, &overlong, 0);
    if (n < 0)
        return outcome::end;
    // Looked for before clean_line, which removes NUL bytes along with the other control
    // characters and would join the pieces into a different command.
    bool has_nul = memchr(line, 0, static_cast<size_t>(n)) != nullptr;
    clean_line(line, static_cast<size_t>(n));
    for (const auto& c : admin_table) {
        if (has_nul || !str_iprefix(line, c.name))
            continue;
        char* arg = line + strlen(c.name);
        while (*arg == ' ' || *arg == '\t')
            arg++;
        return c.fn(s, arg);
    }
    control_printf(2, "500 Unknown command: \"%s\"", line);
    return outcome::go_on;
}

outcome admin_log(ferryd_session& s, char*)
{
    control_printf(1, "200 Starting logfile transmission.");
    if (statuslog_reader() < 0) {
        control_printf(1, "202 Logfile transmission stopped.");
        return outcome::go_on;
    }
    s.mystatuslog = statuslog_reader();
    // Starting at the end means that only text logged from now on is sent.
    off_t offset = lseek(s.mystatuslog, 0, SEEK_END);
    int truncs = statuslog_truncation_count();
    char piece[255];
    while (s.mystatuslog >= 0) {
        if (truncs != statuslog_truncation_count()) { // this process emptied the file
            truncs = statuslog_truncation_count();
            offset = 0;
        }
        // A file shorter than the offset was emptied: with offset 5000 and size 300, reading
        // starts again at 0.
        struct stat st;
        if (fstat(s.mystatuslog, &st) == 0 && st.st_size < offset)
            offset = 0; // emptied by another session
        for (;;) {
            ssize_t n = pread(s.mystatuslog, piece, sizeof piece, offset);
            if (n <= 0)
                break;
            offset += n;
            control_write_raw(piece, static_cast<size_t>(n));
        }
        // admin_one_line would block on half a line and hold up the log, so it is called only once
        // a whole line is buffered.
        if (!control_line_ready(s)) {
            // new lines are looked for every second
            int w = wait_fd(s, 0, POLLIN, monotonic_ms() + 1000);
            if (w < 0 && s.stop != stop_reason::none)
                return outcome::end;
            if (w <= 0 || !control_line_ready(s)) {
                if (s.ctl.at_eof)
                    return outcome::end;
                continue;
            }
        }
        outcome o = admin_one_line(s);
        if (o != outcome::go_on)
            return o;
    }
    control_printf(1, "202 Logfile transmission stopped.");
    return outcome::go_on;
}

bool admin_pass_ok(const char* pw)
{
    const char* hash = config_getoption("ADMIN_PASS");
    // Without an ADMIN_PASS setting no password is accepted.
    if (!*hash)
        return false;
    const char* r = crypt(pw, hash);
    // crypt can report failure with a string starting with '*', which must not count as a match
    // even if the stored hash looks the same.
    return r && r[0] != '*' && ct_equal(r, hash);
}

} // namespace

outcome command_admin_login(ferryd_session& s, char* arg)
{
    char w1[31] = "", w2[31] = "";
    // The widths of 30 leave room for the terminator in the 31-byte arrays.
    int n = sscanf(arg, "%30s %30s", w1, w2);
    // Once the session has logged in (and changed root or ids) the account
    // files it would read are no longer the system's: refuse.
    bool ok = n == 2 && s.state < logged_in && !s.ids_changed && admin_pass_ok(w1);
    if (ok) {
        strcpy(s.user, "root");
        init_userinfo(s);
        ok = checkpass(s, w2, false) == 0;
    }
    if (!ok) {
        control_printf(2, "421 Login incorrect.");
        ferryd_log("Administrative login FAILED\n");
        return outcome::fail;
    }
    // the console has no control time-out
    signal(SIGALRM, SIG_IGN);
    // With admin_mode set, fill() no longer records a wait that ran out as a session time-out.
    s.admin_mode = true;
    disarm_control_timeout(s);
    control_printf(1, "230 Administrative login successful.");
    ferryd_log("Administrative login SUCCESSFUL\n");
    for (;;) {
        if (session_stopping(s))
            return outcome::end;
        outcome o = admin_one_line(s);
        if (o != outcome::go_on)
            return o;
    }
}
