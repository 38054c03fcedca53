// Directory listings: LIST, NLST and STAT.
#include "ferryd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <glob.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One buffered writer per listing; its sends run under the data time-out.
struct list_writer {
    // Also gives ferryd_stat the passwdfile and groupfile it looks owner names up in.
    ferryd_session& s;
    int fd;
    // Picks the way out in flush: true goes through control_write_raw and leaves fd unused, false
    // goes to fd through send_all.
    bool to_control;
    // Stays set once a send has failed: put and flush then drop their data, and dirlist_to leaves
    // its loop early.
    bool failed;
    // Bytes waiting in buf. Since put flushes the moment the buffer is full, it finds room for at
    // least one byte on every call.
    size_t n;
    char buf[8192];
};

// Must be called once more after the last put, because put sends full buffers only and would leave
// the tail unsent.
void flush(list_writer& w)
{
    if (w.n == 0 || w.failed) {
        w.n = 0;
        return;
    }
    if (w.to_control)
        control_write_raw(w.buf, w.n);
    else if (!send_all(w.s, w.fd, w.buf, w.n))
        w.failed = true;
    w.n = 0;
}

// Input may be longer than the buffer. With 8190 bytes waiting and 5 to add, 2 are copied, the
// buffer is flushed, and the other 3 start the next one.
void put(list_writer& w, const char* s, size_t len)
{
    while (len > 0 && !w.failed) {
        size_t room = sizeof w.buf - w.n;
        size_t k = len < room ? len : room;
        memcpy(w.buf + w.n, s, k);
        w.n += k;
        s += k;
        len -= k;
        if (w.n == sizeof w.buf)
            flush(w);
    }
}

// Works in place and keeps the length. A line break in a file name would otherwise split a control
// reply into extra lines.
void sanitize(char* s)
{
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) < 32)
            *s = '?';
}

void ferryd_stat(const char* path, list_writer& w, bool control)
{
    struct stat st;
    char line[2048];
    if (lstat(path, &st) != 0) {
        int n = snprintf(line, sizeof line, "213-Error: %s.\n", strerror(errno));
        put(w, line, static_cast<size_t>(n));
        return;
    }
    char perm[11];
    if (S_ISLNK(st.st_mode)) {
        strcpy(perm, "lrwxrwxrwx");
    } else {
        strcpy(perm, "----------");
        if (S_ISDIR(st.st_mode))
            perm[0] = 'd';
        // The order must match letters, as index i serves both. Mode 0754 on a plain file gives
        // "-rwxr-xr--".
        static const mode_t bits[9] = {
            S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
        static const char letters[] = "rwxrwxrwx";
        for (int i = 0; i < 9; i++)
            if (st.st_mode & bits[i])
                perm[i + 1] = letters[i];
    }
    char owner[64], group[64];
    mygetpwuid(static_cast<long>(st.st_uid), w.s.passwdfile, owner, sizeof owner);
    mygetpwuid(static_cast<long>(st.st_gid), w.s.groupfile, group, sizeof group);
    // Names are cut to eight characters so that they fit the %-8s columns below.
    owner[8] = group[8] = 0;
    char date[32];
    time_t now = time(nullptr), mt = st.st_mtime;
    struct tm tn, tf;
    gmtime_r(&now, &tn);
    gmtime_r(&mt, &tf);
    if (tn.tm_year == tf.tm_year) {
        char ct[32];
        ctime_r(&mt, ct);
        // Skips the weekday and stops before the seconds: "Wed Jun 30 21:49:08 1993" gives "Jun 30
        // 21:49".
        mystrncpy(date, ct + 4, 12);
    } else {
        struct tm lt;
        localtime_r(&mt, &lt);
        strftime(date, 17, "%b %d  %Y", &lt);
    }
    char target[270] = "";
    if (S_ISLNK(st.st_mode)) {
        // readlink does not terminate its result, so it may fill 257 bytes and the last one is
        // kept for the zero. If it fails, target stays empty.
        char t[258];
        ssize_t n = readlink(path, t, 257);
        if (n >= 0) {
            t[n] = 0;
            snprintf(target, sizeof target, " -> %s", t);
        }
    }
    char shown[1024];
    // A copy, so that sanitize changes what is displayed and not the caller's path.
    mystrncpy(shown, path, sizeof shown - 1);
    if (control) {
        sanitize(shown);
        sanitize(target);
    }
    int n = snprintf(line, sizeof line, "%s %3i %-8s %-8s %llu %s %s%s\r\n", perm,
        static_cast<int>(st.st_nlink), owner, group, static_cast<unsigned long long>(st.st_size),
        date, shown, target);
    // snprintf returns the length it wanted, which can exceed the buffer; the count is capped at
    // what was really stored.
    if (n > 0)
        put(w, line,
            static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void dirlist_to(const char* path, list_writer& w, bool longform, bool all)
{
    bool show_all = config_opt_yes("SHOW_NONREADABLE_FILES");
    if (strstr(path, "/.") && strchr(path, '*'))
        return;
    struct stat st;
    bool changed = false;
    // Zeroed so that globfree has nothing to release when no pattern matched.
    glob_t g {};
    bool have = false;
    // stat follows links, so a link to a directory lists the contents of that directory.
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (chdir(path) != 0)
            return; // never list the previous directory instead
        changed = true;
        have = glob("*", 0, nullptr, &g) == 0;
        // Appending is valid only onto an earlier successful result. The trailing "|| have" keeps
        // the plain names if no dot name matches.
        if (all)
            have = glob(".*", have ? GLOB_APPEND : 0, nullptr, &g) == 0 || have;
    } else {
        have = glob(path, 0, nullptr, &g) == 0;
        if (path[0] == '*' && all)
            have = glob(".*", have ? GLOB_APPEND : 0, nullptr, &g) == 0 || have;
    }
    if (have) {
        for (size_t i = 0; i < g.gl_pathc && !w.failed; i++) {
            const char* nm = g.gl_pathv[i];
            if (!show_all && !path_readable(nm))
                continue;
            struct stat es;
            // An entry that lstat cannot read is not filtered here; it goes on to the output step.
            if (lstat(nm, &es) == 0 && group_is_hidden(es.st_gid))
                continue;
            if (longform) {
                ferryd_stat(nm, w, false);
            } else {
                const char* base = strrchr(nm, '/');
                base = base ? base + 1 : nm;
                put(w, base, strlen(base));
                put(w, "\r\n", 2);
            }
        }
    }
    globfree(&g);
    if (changed) {
        // Undoes the chdir above, which was needed to get bare names from glob.
        const char* cwd = w.s.current_dir;
        if (chdir(cwd ? cwd : "/") != 0) { }
    }
}

outcome do_list(ferryd_session& s, char* arg, bool longform)
{
    bool all = false;
    // Only the first word is taken as options. For "-la /pub" wl is 3, the 'a' turns on dot files,
    // and arg moves on to "/pub".
    if (arg[0] == '-') {
        char* sp = strchr(arg, ' ');
        size_t wl = sp ? static_cast<size_t>(sp - arg) : strlen(arg);
        if (memchr(arg, 'a', wl))
            all = true;
        arg = sp ? sp + 1 : arg + wl;
    }
    if (!open_data_connection(s))
        return outcome::go_on;
    // Each path out from here must close the data connection and arm this time-out again.
    disarm_control_timeout(s);
    auto* w = static_cast<list_writer*>(malloc(sizeof(list_writer)));
    if (!w) {
        close_data_connection(s);
        arm_control_timeout(s);
        control_printf(2, "451 Error: %s.", strerror(ENOMEM));
        return outcome::go_on;
    }
    new (w) list_writer {s, s.data.sock, false, false, 0, {}};
    if (*arg) {
        char* mapped = ferryd_cwd_mappath(s, arg);
        if (mapped)
            dirlist_to(mapped, *w, longform, all);
        free(mapped);
    } else {
        dirlist_to("*", *w, longform, all);
    }
    flush(*w);
    // Read before the writer is freed, as the reply depends on it.
    bool failed = w->failed;
    free(w);
    close_data_connection(s);
    arm_control_timeout(s);
    if (failed) {
        if (s.stop != stop_reason::none)
            return outcome::end;
        control_printf(1, "426 Transfer aborted.");
        control_printf(1, "226 Aborted.");
        ferryd_log("File transmission interrupted. Send failed.\n");
        return outcome::end;
    }
    control_printf(1, "226 Directory list has been submitted.");
    return outcome::go_on;
}

} // namespace

// Nothing is returned, so the caller does not learn of a failed send. The descriptor is left open
// for the caller to close.
void dirlist(ferryd_session& s, const char* path, int fd, bool longform, bool all)
{
    auto* w = static_cast<list_writer*>(malloc(sizeof(list_writer)));
    if (!w)
        return;
    new (w) list_writer {s, fd, false, false, 0, {}};
    dirlist_to(path, *w, longform, all);
    flush(*w);
    free(w);
}

outcome command_list(ferryd_session& s, char* arg)
{
    return do_list(s, arg, true);
}
outcome command_nlst(ferryd_session& s, char* arg)
{
    return do_list(s, arg, false);
}

outcome command_stat(ferryd_session& s, char* arg)
{
    control_printf(1, "213-Status of %s:", arg);
    char* mapped = ferryd_cwd_mappath(s, arg);
    if (mapped) {
        auto* w = static_cast<list_writer*>(malloc(sizeof(list_writer)));
        if (w) {
            // With to_control set, flush does not use the descriptor given here.
            new (w) list_writer {s, 2, true, false, 0, {}};
            ferryd_stat(mapped, *w, true);
            flush(*w);
            free(w);
        }
        free(mapped);
    }
    control_printf(1, "213 End of Status.");
    return outcome::go_on;
}
