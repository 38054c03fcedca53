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

extern bool admin_mode;

namespace {

int mystatuslog = -1; // the status log being followed, or -1

void admin_who(char*)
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
            if (!ctime_r(&t, ct))
                strcpy(ct, "\n");
            int n = snprintf(
                line, sizeof line, "200-%-10i%-15s%-20s%s", static_cast<int>(r.pid), u, h, ct);
            if (n > 0)
                control_write_raw(line,
                    static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                         : sizeof line - 1);
        },
        nullptr);
    static const char tail[] = "200 User listing finished.\n";
    control_write_raw(tail, sizeof tail - 1);
}

void admin_kick(char* arg)
{
    long pid = strtol(arg, nullptr, 10);
    if (pid <= 0 || pid > INT32_MAX) {
        control_printf(2, "500 Error: Given PID is not valid.");
        return;
    }
    if (!ferrydutmp_pidexists(static_cast<int32_t>(pid))) {
        control_printf(2, "500 Error: The given PID does not belong to ferryd.");
        return;
    }
    if (kill(static_cast<pid_t>(pid), SIGTERM) != 0)
        control_printf(2, "500 Error: %s.", strerror(errno));
    else
        control_printf(2, "200 OK");
}

void admin_getconf(char*)
{
    control_printf(2, "500 Not implemented yet.");
}

void admin_stoplog(char*)
{
    mystatuslog = -1;
    control_printf(1, "201 Stopping logfile transmission.");
}

void admin_quit(char*)
{
    control_printf(1, "221 See you later...");
    exit(0);
}

void admin_log(char*);

struct admin_command {
    const char* name;
    void (*fn)(char*);
};
constexpr admin_command admin_table[] = {
    {"ADMIN_GETCONF", admin_getconf},
    {"ADMIN_LOG", admin_log},
    {"ADMIN_STOPLOG", admin_stoplog},
    {"ADMIN_WHO", admin_who},
    {"ADMIN_KICK", admin_kick},
    {"ADMIN_QUIT", admin_quit},
};

// Reads and runs one console line; exits at the end of input.
void admin_one_line()
{
    char line[CMD_LINE_MAX + 2];
    bool overlong;
    if (control_getline(line, CMD_LINE_MAX + 1, &overlong) < 0)
        exit(0);
    clean_line(line);
    for (const auto& c : admin_table) {
        if (!str_iprefix(line, c.name))
            continue;
        char* arg = line + strlen(c.name);
        while (*arg == ' ' || *arg == '\t')
            arg++;
        c.fn(arg);
        return;
    }
    control_printf(2, "500 Unknown command: \"%s\"", line);
}

void admin_log(char*)
{
    control_printf(1, "200 Starting logfile transmission.");
    if (statuslogforreading < 0) {
        control_printf(1, "202 Logfile transmission stopped.");
        return;
    }
    mystatuslog = statuslogforreading;
    off_t offset = lseek(mystatuslog, 0, SEEK_END);
    int truncs = statuslog_truncations;
    char piece[255];
    while (mystatuslog >= 0) {
        if (truncs != statuslog_truncations) { // this process emptied the file
            truncs = statuslog_truncations;
            offset = 0;
        }
        struct stat st;
        if (fstat(mystatuslog, &st) == 0 && st.st_size < offset)
            offset = 0; // emptied by another session
        for (;;) {
            ssize_t n = pread(mystatuslog, piece, sizeof piece, offset);
            if (n <= 0)
                break;
            offset += n;
            control_write_raw(piece, static_cast<size_t>(n));
        }
        if (!control_line_ready()) {
            pollfd p {0, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0 || !control_line_ready()) {
                if (control_at_eof())
                    exit(0);
                continue;
            }
        }
        admin_one_line();
    }
    control_printf(1, "202 Logfile transmission stopped.");
}

bool admin_pass_ok(const char* pw)
{
    const char* hash = config_getoption("ADMIN_PASS");
    if (!*hash)
        return false;
    const char* r = crypt(pw, hash);
    return r && r[0] != '*' && ct_equal(r, hash);
}

} // namespace

void command_admin_login(char* arg)
{
    char w1[31] = "", w2[31] = "";
    int n = sscanf(arg, "%30s %30s", w1, w2);
    // Once the session has logged in (and changed root or ids) the account
    // files it would read are no longer the system's: refuse.
    bool ok = n == 2 && state < logged_in && !ids_changed && admin_pass_ok(w1);
    if (ok) {
        strcpy(user, "root");
        init_userinfo();
        ok = checkpass(w2, false) == 0;
    }
    if (!ok) {
        control_printf(2, "421 Login incorrect.");
        ferryd_log("Administrative login FAILED\n");
        exit(1);
    }
    signal(SIGALRM, SIG_IGN);
    alarm(0);
    admin_mode = true;
    control_printf(1, "230 Administrative login successful.");
    ferryd_log("Administrative login SUCCESSFUL\n");
    for (;;)
        admin_one_line();
}
