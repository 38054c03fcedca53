// The session's current directory, path mapping, the USB storage rule, the
// write programs and the file and directory commands.
#include "ferryd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Copies into malloc memory, so that paths kept in the session record or handed to callers can all
// be released with free(). Returns null when memory runs out, which the callers that go on to use
// the path test for.
char* dup_string(const std::string& s)
{
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Closes every descriptor from 3 up except keep. With keep 7 that is 3 to 6, then 8 to the top.
// With keep 3 there is no lower range, and close_range(3, 2) would fail as invalid, so that half
// is skipped.
void close_all_but(int keep)
{
    // One call where the kernel has it; else one close per possible descriptor.
    if (keep < 3
            ? close_range(3, ~0U, 0) == 0
            : (keep == 3 || close_range(3, keep - 1, 0) == 0) && close_range(keep + 1, ~0U, 0) == 0)
        return;
    // Reached when close_range fails. The limit can be unknown (-1) or huge, so the loop is held
    // to 65536 descriptors.
    long maxfd = sysconf(_SC_OPEN_MAX);
    if (maxfd < 0 || maxfd > 65536)
        maxfd = 65536;
    for (int fd = 3; fd < maxfd; fd++)
        if (fd != keep)
            close(fd);
}

void null_std_fds()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    // If one of 0 to 2 was closed beforehand, open may have returned that very number. It is then
    // already in place, and the test below keeps it from being closed again.
    for (int i = 0; i < 3; i++)
        if (fd != i)
            dup2(fd, i);
    if (fd > 2)
        close(fd);
}

// Runs one program and reports whether it could be started.
bool runner_exec(const char* script, const char* path)
{
    // The pipe tells a failed exec from a started program. A successful execv closes the write end
    // through O_CLOEXEC and the parent reads end of file; a failed one sends a single byte, and
    // only that gives false.
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
        return true;
    pid_t pid = fork();
    if (pid < 0) {
        close(pfd[0]);
        close(pfd[1]);
        return true; // a failed fork skips the program
    }
    if (pid == 0) {
        // Ignored signals stay ignored across an exec, and the runner ignores SIGINT and SIGQUIT,
        // so the defaults are put back before the program starts.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        close(pfd[0]);
        // Nothing but /dev/null on 0-2 (and the exec report pipe, closed by the
        // exec) reaches the program, whatever was opened since the runner started.
        close_all_but(pfd[1]);
        char* argv[] = {const_cast<char*>(script), const_cast<char*>(path), nullptr};
        execv(script, argv);
        char e = 1;
        ssize_t w = write(pfd[1], &e, 1);
        (void)w;
        _exit(127);
    }
    // The parent must drop its own write end first, or the read below would never see end of file
    // after a successful exec.
    close(pfd[1]);
    char e;
    ssize_t r;
    do
        r = read(pfd[0], &e, 1);
    while (r < 0 && errno == EINTR);
    close(pfd[0]);
    // Waits for the program to finish, not just to start. The runner answers after this, so a
    // pre-write program is done before the session touches the file.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
    return r != 1;
}

// Serves one request at a time for as long as the session holds the other end of the socket. When
// that end closes, recv returns 0 and the process exits.
[[noreturn]] void runner_main(int fd, uid_t uid)
{
    null_std_fds();
    // Drops the other descriptors inherited from the session at the fork, so the runner does not
    // keep files or connections open after the session has closed them.
    close_all_but(fd);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    // An inherited SIG_IGN would make the kernel discard exit states, and the waitpid in
    // runner_exec could not collect its child normally.
    signal(SIGCHLD, SIG_DFL);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
    // Setting the real, effective and saved ids together leaves no root id to return to. If that
    // fails the runner exits rather than start programs as root.
    if (geteuid() == 0 && setresuid(uid, uid, uid) != 0)
        _exit(1);
    char msg[PATH_MAX + 520];
    for (;;) {
        // One byte of the buffer is held back for the NUL added below, so strlen stays inside the
        // buffer even when the message carries no NUL of its own.
        ssize_t n = recv(fd, msg, sizeof msg - 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(0);
        msg[n] = 0;
        // request: program path, NUL, mapped path
        const char* script = msg;
        // The path follows the first NUL. For a 2-byte message "/a" without one, this points to
        // msg + 3, past msg + 2, and the path becomes empty instead of being read from stale
        // bytes.
        const char* path = msg + strlen(msg) + 1;
        if (path > msg + n)
            path = "";
        char ok = runner_exec(script, path) ? 0 : 1;
        if (send(fd, &ok, 1, MSG_NOSIGNAL) != 1)
            _exit(0);
    }
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives
// ".".
std::string parent_of(const std::string& p)
{
    size_t s = p.rfind('/');
    if (s == std::string::npos)
        return ".";
    if (s == 0)
        return "/";
    return p.substr(0, s);
}

// The lexical storage test on one path.
bool usb_lexical(const ferryd_session& s, const char* mapped)
{
    // The test runs on home and mapped path joined, with the last component cut off. With home
    // "/mnt" and path "/usb1/a.txt" the text is "/mnt/usb1/": the first "usb" is at 5, the second
    // slash at 4, the third at 9.
    char t[1024];
    snprintf(t, sizeof t, "%s%s", s.userinfo.home, mapped);
    char* last = strrchr(t, '/');
    if (last)
        last[1] = 0;
    char* u = strstr(t, "usb");
    if (!u)
        return false;
    char* a = strchr(t + 1, '/');
    if (!a)
        return false;
    // "usb" must begin before the third slash. In that example 5 is below 9, so it passes; a file
    // directly in the root leaves "/mnt/", has no third slash and fails.
    char* b = strchr(a + 1, '/');
    if (!b || u >= b)
        return false;
    // A home longer than five characters is accepted on the text alone. For a shorter one the
    // directory between the second and third slash, "/usb1" in the example, must also exist and be
    // writable by both group and others.
    if (strlen(s.userinfo.home) > 5)
        return true;
    std::string dir(a, static_cast<size_t>(b - a));
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return false;
    return (st.st_mode & S_IWGRP) && (st.st_mode & S_IWOTH);
}

} // namespace

// Resolves the path as text, without asking the file system, and returns a string the caller must
// free. From "/usb1/a", the path "../b/./c" goes to "/usb1", then "/usb1/b", then "/usb1/b/c".
// Links are not followed, so ".." drops the last name written, not the real parent.
char* ferryd_cwd_mappath(const ferryd_session& s, const char* path)
{
    std::string r =
        path[0] == '/' ? std::string("/") : std::string(s.current_dir ? s.current_dir : "/");
    const char* p = path;
    for (;;) {
        const char* slash = strchr(p, '/');
        std::string seg = slash ? std::string(p, static_cast<size_t>(slash - p)) : std::string(p);
        if (seg == ".") {
        } else if (seg == "..") {
            // An empty segment can leave a trailing slash, which has to go first or ".." would
            // remove only that slash. At the root nothing is left to remove, so the result stays
            // "/".
            if (r.size() > 1 && r.back() == '/')
                r.pop_back();
            size_t s = r.rfind('/');
            r.erase(s == std::string::npos ? 0 : s + 1);
            if (r.size() > 1 && r.back() == '/')
                r.pop_back();
            if (r.empty())
                r = "/";
        } else if (!(slash == p && p == path)) {
            // (the empty text before a leading "/" is the root itself)
            if (r.back() != '/')
                r += '/';
            // An empty segment adds only the separator. Doubled slashes thus shrink to one
            // ("/a//b" gives "/a/b"), while a final slash is kept ("/a/" stays "/a/").
            r += seg;
        }
        if (!slash)
            break;
        p = slash + 1;
    }
    return dup_string(r);
}

char* ferryd_cwd_getcwd(const ferryd_session& s)
{
    return s.current_dir ? dup_string(s.current_dir) : nullptr;
}

void ferryd_cwd_init(ferryd_session& s)
{
    // A directory that cannot be read, or whose name does not fit in 255 characters, falls back to
    // "/". The old string is freed, so the function may be called again.
    char buf[256];
    if (!getcwd(buf, sizeof buf))
        strcpy(buf, "/");
    free(s.current_dir);
    s.current_dir = dup_string(buf);
}

// Pointers are cleared after the free, so a second call does no harm and later mapping starts from
// "/".
void ferryd_cwd_end(ferryd_session& s)
{
    free(s.current_dir);
    s.current_dir = nullptr;
    free(s.rename_source);
    s.rename_source = nullptr;
}

// Returns 0 or the system error number. The stored directory is replaced only after chdir has
// succeeded, so a failed change leaves both the process and the session where they were.
int ferryd_cwd_chdir(ferryd_session& s, const char* path)
{
    char* mapped = ferryd_cwd_mappath(s, path);
    if (!mapped)
        return ENOMEM;
    struct stat st;
    if (stat(mapped, &st) != 0) {
        // The error number is saved first because free and the log call may overwrite errno.
        int e = errno;
        free(mapped);
        return e;
    }
    if (!S_ISDIR(st.st_mode)) {
        free(mapped);
        return ENOTDIR;
    }
    if (chdir(mapped) != 0) {
        int e = errno;
        ferryd_log("%d directory to '%s'.\n", 50, mapped);
        free(mapped);
        return e;
    }
    free(s.current_dir);
    // The session takes over the mapped string, so it is not freed here. It is the name as text,
    // and PWD reports it even where a link leads to another real directory.
    s.current_dir = mapped;
    new_umask();
    return 0;
}

// Edits in place: "/usb1/  new dir " becomes "/usb1/new dir". Blanks inside the name stay. The
// parts overlap, hence memmove, and the extra byte carries the terminating NUL along.
void trim_last_component(char* path)
{
    char* last = strrchr(path, '/');
    char* c = last ? last + 1 : path;
    size_t skip = strspn(c, " \t");
    if (skip)
        memmove(c, c + skip, strlen(c + skip) + 1);
    size_t n = strlen(path);
    while (n > 0 && (path[n - 1] == ' ' || path[n - 1] == '\t'))
        path[--n] = 0;
}

bool is_usb_storage_path(const ferryd_session& s, const char* mapped)
{
    if (!usb_lexical(s, mapped))
        return false;
    // A symbolic link on the medium must not lead writes elsewhere: the test
    // is repeated on the real location of the parent directory.
    std::string m(mapped);
    // Only the parent is resolved, because the last component may not exist yet. With home "/mnt",
    // if "/usb1/link" leads to "/etc", then "/usb1/link/x" becomes "/etc/x", which holds no "usb"
    // and is refused.
    std::string parent = parent_of(m);
    char real[PATH_MAX];
    if (!realpath(parent.c_str(), real))
        return true; // nothing there to follow
    std::string r(real);
    if (r.back() != '/')
        r += '/';
    // When the path has no slash, rfind gives npos and adding 1 wraps to 0, so the whole name is
    // appended.
    r += m.substr(m.rfind('/') + 1);
    return usb_lexical(s, r.c_str());
}

void write_runner_start(ferryd_session& s, uid_t uid)
{
    // Does nothing when a runner already exists or no program is configured, so both script
    // settings must be filled in before this call.
    if (s.runner_fd >= 0 || (!*s.pre_write_script && !*s.post_write_script))
        return;
    int sv[2];
    // SOCK_SEQPACKET keeps message borders: one send arrives as one recv, and requests need no
    // length field. SOCK_CLOEXEC keeps the socket out of executed programs.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    if (pid == 0) {
        close(sv[0]);
        // Does not return, so the child never carries on with the session's code.
        runner_main(sv[1], uid);
    }
    // With this copy closed, the death of the runner shows up as end of file in run_write_script
    // instead of an endless wait.
    close(sv[1]);
    s.runner_fd = sv[0];
}

// Closing the socket is the signal to exit: the runner's recv returns 0. It is not waited for
// here. The value -1 turns later run_write_script calls into no-ops.
void write_runner_stop(ferryd_session& s)
{
    if (s.runner_fd >= 0)
        close(s.runner_fd);
    s.runner_fd = -1;
}

// Blocks until the program has ended. Nothing is returned, so a failing or absent program does not
// stop the command that called it.
void run_write_script(ferryd_session& s, const char* script, const char* path)
{
    if (!*script || s.runner_fd < 0)
        return;
    // The NUL is a real byte of the message and counts in its size: "/bin/w" and "/usb1/a" make 6
    // + 1 + 7 = 14 bytes.
    std::string msg = std::string(script) + '\0' + path;
    if (send(s.runner_fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
        return;
    char ok;
    ssize_t n;
    // A signal alone does not break off the wait; it is resumed unless the session has to stop.
    do
        n = recv(s.runner_fd, &ok, 1, 0);
    while (n < 0 && errno == EINTR && !session_stopping(s));
    if (n == 1 && ok == 0)
        ferryd_log("Error trying to run script: %s\n", script);
}

// Serves the passwd and the group file alike, since both hold the name in the first field and the
// id in the third. Returns -1 for no file, an overlong name or no match.
long mygetpwnam(const char* nm, FILE* file)
{
    if (!file || strlen(nm) > 63)
        return -1;
    // The file stays open for the whole session, so each lookup has to start again from the top.
    rewind(file);
    char line[1024];
    while (fgets(line, sizeof line, file)) {
        if (line[0] == '#')
            continue;
        char* c1 = strchr(line, ':');
        if (!c1)
            continue;
        *c1 = 0;
        if (strcmp(line, nm) != 0)
            continue;
        char* c2 = strchr(c1 + 1, ':');
        if (!c2)
            continue;
        return strtol(c2 + 1, nullptr, 10);
    }
    return -1;
}

// Always leaves something to show in buf: the name if the id is found, else the number itself in
// decimal.
void mygetpwuid(long id, FILE* file, char* buf, size_t len)
{
    if (file) {
        rewind(file);
        char line[1024];
        while (fgets(line, sizeof line, file)) {
            if (line[0] == '#')
                continue;
            char* c1 = strchr(line, ':');
            if (!c1)
                continue;
            char* c2 = strchr(c1 + 1, ':');
            if (!c2)
                continue;
            char* end;
            long v = strtol(c2 + 1, &end, 10);
            // The third field must be a number that ends at a colon. Otherwise an empty field
            // would read as 0 and match id 0.
            if (end == c2 + 1 || *end != ':' || v != id)
                continue;
            *c1 = 0;
            mystrncpy(buf, line, len - 1 < 63 ? len - 1 : 63);
            return;
        }
    }
    snprintf(buf, len, "%ld", id);
}

bool path_exists(const char* path)
{
    // lstat looks at the link itself, so a link whose target is gone still counts as existing and
    // RNTO will not replace it.
    struct stat st;
    return lstat(path, &st) == 0;
}

bool path_readable(const char* path)
{
    // AT_EACCESS checks with the effective ids, the ones that decide when a file is opened; a
    // plain access() would use the real ids.
    return faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
}

int refusal_code(int e)
{
    switch (e) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case ENOMEM:
    case EAGAIN:
    case EBUSY:
    case EINTR:
    case ENFILE:
    case EMFILE:
    case ETXTBSY: return 451;
    default: return 550;
    }
}

// ---- commands -------------------------------------------------------------------------

outcome command_pwd(ferryd_session& s, char*)
{
    control_printf(
        1, "257 \"%s\" is the current working directory.", s.current_dir ? s.current_dir : "");
    return outcome::go_on;
}

outcome command_cwd(ferryd_session& s, char* arg)
{
    // The error comes back as the return value, so the log call in the failure branch cannot spoil
    // it before the reply is built.
    int e = ferryd_cwd_chdir(s, arg);
    if (e == 0) {
        ferryd_log("Changed directory to '%s'.\n", arg);
        control_printf(1, "250 OK");
    } else {
        ferryd_log("Error: '%s' while changing directory to '%s'.\n", strerror(e), arg);
        control_printf(2, "451 Error: %s.", strerror(e));
    }
    return outcome::go_on;
}

outcome command_cdup(ferryd_session& s, char*)
{
    ferryd_log("Changed directory to '..'.\n");
    ferryd_cwd_chdir(s, "..");
    control_printf(1, "250 OK");
    return outcome::go_on;
}

outcome command_mkd(ferryd_session& s, char* arg)
{
    char* mapped = ferryd_cwd_mappath(s, arg);
    if (!mapped)
        return outcome::go_on;
    // Trimmed before anything else uses it, so the storage test, both programs and mkdir all see
    // the same name.
    trim_last_component(mapped);
    bool allowed = !s.iCheckMemCreate || is_usb_storage_path(s, mapped);
    // Kept for the log line below, because talking to the runner can change errno. The programs
    // run around a refused request as well.
    int saved = errno;
    run_write_script(s, s.pre_write_script, mapped);
    if (!allowed) {
        ferryd_log("Error: '%s' while trying to create directory '%s'.\n", strerror(saved), arg);
        control_printf(2,
            "550 Error: Only support create directory in USB storage (directory beginning with "
            "%s).",
            "usb");
    } else if (mkdir(mapped, 0755) != 0) {
        int e = errno;
        ferryd_log("Error: '%s' while trying to create directory '%s'.\n", strerror(e), arg);
        control_printf(2, "%i Error: %s.", refusal_code(e), strerror(e));
    } else {
        ferryd_log("Created directory '%s'.\n", arg);
        control_printf(1, "257 \"%s\" has been created.", arg);
    }
    run_write_script(s, s.post_write_script, mapped);
    free(mapped);
    return outcome::go_on;
}

// RMD and DELE: one removal between the write programs, logged and answered.
static outcome remove_path(ferryd_session& s, char* arg, int (*op)(const char*), const char* what,
    const char* done, const char* reply)
{
    char* mapped = ferryd_cwd_mappath(s, arg);
    if (!mapped)
        return outcome::go_on;
    // The operation is rmdir or unlink, passed in by the two handlers below. Both programs run
    // whether or not it succeeds, the second one after the reply has been issued.
    run_write_script(s, s.pre_write_script, mapped);
    if (op(mapped) != 0) {
        int e = errno;
        ferryd_log("Error: '%s' while trying to %s '%s'.\n", strerror(e), what, arg);
        control_printf(2, "%i Error: %s.", refusal_code(e), strerror(e));
    } else {
        ferryd_log("%s '%s'.\n", done, arg);
        control_printf(1, "%s", reply);
    }
    run_write_script(s, s.post_write_script, mapped);
    free(mapped);
    return outcome::go_on;
}

outcome command_rmd(ferryd_session& s, char* arg)
{
    return remove_path(s, arg, rmdir, "remove directory", "Removed directory", "250 OK");
}

outcome command_dele(ferryd_session& s, char* arg)
{
    // unlink does not remove directories, so those need RMD. On a symbolic link it removes the
    // link and leaves the target alone.
    return remove_path(s, arg, unlink, "delete file", "Deleted file", "200 OK");
}

static const char usb_rename_text[] =
    "550 Error:\tOnly support to rename file(or directory) in USB storage .";

outcome command_rnfr(ferryd_session& s, char* arg)
{
    char* mapped = ferryd_cwd_mappath(s, arg);
    if (!mapped)
        return outcome::go_on;
    if (s.iCheckMemCreate && !is_usb_storage_path(s, mapped)) {
        control_printf(2, "%s", usb_rename_text);
        free(mapped);
        return outcome::go_on;
    }
    struct stat st;
    // lstat accepts a link as such, but the read check follows it, so a link without a target is
    // refused. errno then comes from whichever of the two failed.
    if (lstat(mapped, &st) == 0 && path_readable(mapped)) {
        free(s.rename_source);
        // The session now owns the string, and RNTO or the session's end frees it. A second RNFR
        // replaces the first source; a refused one leaves an earlier source and the state
        // untouched.
        s.rename_source = mapped;
        s.state = rename_pending;
        control_printf(1, "350 File exists, ready for destination name");
        return outcome::go_on;
    }
    int e = errno;
    control_printf(2, "%i Error: %s.", refusal_code(e), strerror(e));
    free(mapped);
    return outcome::go_on;
}

outcome command_rnto(ferryd_session& s, char* arg)
{
    char* target = ferryd_cwd_mappath(s, arg);
    if (!target)
        return outcome::go_on;
    trim_last_component(target);
    const char* cwd = s.current_dir;
    // Applies only when the argument is already the full mapped path. It must then name something
    // directly in the current directory: from "/usb1", "/usb1/new" passes while "/usb1/sub/new"
    // still has a slash after the prefix and gets 553.
    if (cwd && *cwd && *arg && strcmp(target, arg) == 0) {
        size_t cl = strlen(cwd);
        bool refuse;
        if (strncmp(arg, cwd, cl) != 0) {
            refuse = strchr(arg, '/') != nullptr;
        } else {
            const char* rest = arg + cl;
            if (*rest == '/')
                rest++;
            refuse = strchr(rest, '/') != nullptr;
        }
        if (refuse) {
            control_printf(2, "553 Error: Can not include these characters:\\/:*?\"<>|.");
            free(target);
            // Returns before the state is reset, so the source is kept and the client can send
            // another RNTO.
            return outcome::go_on;
        }
    }
    const char* src = s.rename_source ? s.rename_source : "";
    if (s.iCheckMemCreate && !is_usb_storage_path(s, target)) {
        control_printf(2, "%s", usb_rename_text);
    } else if (strcmp(target, src) != 0 && path_exists(target)) {
        control_printf(2, "550 Error: file exists.");
    } else {
        run_write_script(s, s.pre_write_script, target);
        int r;
        // Renaming a file to its own name must use plain rename, which then succeeds without doing
        // anything; RENAME_NOREPLACE would report that the target exists.
        if (strcmp(target, src) == 0) {
            r = rename(src, target);
        } else {
            // Refuses a target that appeared after the path_exists test above, instead of
            // overwriting it. ENOSYS means the kernel lacks the call and EINVAL that the file
            // system lacks the flag; plain rename is the fallback.
            r = renameat2(AT_FDCWD, src, AT_FDCWD, target, RENAME_NOREPLACE);
            if (r != 0 && (errno == EINVAL || errno == ENOSYS))
                r = rename(src, target);
        }
        if (r != 0) {
            int e = errno;
            ferryd_log(
                "Error: '%s' while trying to rename '%s' to '%s'.\n", strerror(e), src, target);
            control_printf(2, "%i Error: %s.", refusal_code(e), strerror(e));
        } else {
            ferryd_log("Successfully renamed '%s' to '%s'.\n", src, target);
            control_printf(1, "250 OK");
        }
        run_write_script(s, s.post_write_script, target);
    }
    // Reached after success and after failure alike, so a new attempt needs a new RNFR.
    s.state = logged_in;
    free(s.rename_source);
    s.rename_source = nullptr;
    free(target);
    return outcome::go_on;
}

outcome command_size(ferryd_session& s, char* arg)
{
    char* mapped = ferryd_cwd_mappath(s, arg);
    if (!mapped)
        return outcome::go_on;
    struct stat st;
    // stat follows links, so the size is that of the target. The cast makes the value match %lld
    // whatever the width of off_t.
    if (stat(mapped, &st) != 0)
        control_printf(2, "550 Error: %s.", strerror(errno));
    else
        control_printf(1, "213 %lld", static_cast<long long>(st.st_size));
    free(mapped);
    return outcome::go_on;
}

outcome command_mdtm(ferryd_session& s, char* arg)
{
    char* mapped = ferryd_cwd_mappath(s, arg);
    if (!mapped)
        return outcome::go_on;
    struct stat st;
    if (stat(mapped, &st) != 0) {
        control_printf(2, "550 Error while determining the modification time: %s", strerror(errno));
    } else {
        struct tm tm;
        time_t t = st.st_mtime;
        gmtime_r(&t, &tm);
        // The time is UTC. tm_year counts from 1900 and tm_mon from 0, hence the additions: a
        // modification time of 0 gives 19700101000000.
        control_printf(1, "213 %04i%02i%02i%02i%02i%02i", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    free(mapped);
    return outcome::go_on;
}

namespace {

// Text starting with a digit is taken as a number and not looked up; base 0 reads "010" as 8 and
// "0x10" as 16. Empty text gives -1, which chown takes as "leave unchanged".
long id_from(const std::string& v, FILE* file)
{
    if (v.empty())
        return -1;
    if (v[0] >= '0' && v[0] <= '9')
        return strtol(v.c_str(), nullptr, 0);
    return mygetpwnam(v.c_str(), file);
}

// SITE CHMOD sets the permission bits and the sticky bit, never set-uid or
// set-gid.
constexpr mode_t CHMOD_ALLOWED = S_ISVTX | 0777;

void site_chmod(ferryd_session& s, char* rest)
{
    char* sp = strchr(rest, ' ');
    if (!sp) {
        control_printf(2, "550 Usage: SITE CHMOD <permissions> <filename>");
        return;
    }
    // Only the first space separates, so the file name may itself contain spaces.
    char* mapped = ferryd_cwd_mappath(s, sp + 1);
    if (!mapped) {
        control_printf(2, "550: An error occured on the server trying to CHMOD.");
        return;
    }
    run_write_script(s, s.pre_write_script, mapped);
    *sp = 0;
    // Read as octal and cut to twelve bits. "755" passes; "4755" leaves 04000 outside the allowed
    // bits and is refused with EPERM, not quietly reduced.
    mode_t mode = static_cast<mode_t>(strtoul(rest, nullptr, 8)) & 07777;
    if (mode & ~CHMOD_ALLOWED) {
        control_printf(2, "550 Error: %s.", strerror(EPERM));
    } else if (chmod(mapped, mode) != 0) {
        control_printf(2, "550 Error: %s.", strerror(errno));
    } else {
        ferryd_log("Changed permissions of '%s' to '%o'.\n", mapped, static_cast<unsigned>(mode));
        control_printf(1, "200 CHMOD successful.");
    }
    run_write_script(s, s.post_write_script, mapped);
    free(mapped);
}

void site_chown(ferryd_session& s, char* rest)
{
    if (!strchr(rest, ' ')) {
        control_printf(2, "550 Usage: SITE CHOWN <owner>[.<group>] <filename>");
        return;
    }
    std::string line(rest);
    size_t sp = line.find(' ');
    std::string spec = line.substr(0, sp);
    // Skips further blanks and takes the next word as the name. "1000.100 a.txt" has its space at
    // 8 and the name from 9, giving owner "1000", group "100" and file "a.txt".
    size_t ns = line.find_first_not_of(" \t\n", sp);
    std::string fname =
        ns == std::string::npos ? "" : line.substr(ns, line.find_first_of(" \t\n", ns) - ns);
    if (spec.empty() || fname.empty()) {
        control_printf(2, "550 Usage: SITE CHOWN <owner>[.<group>] <filename>");
        return;
    }
    size_t dot = spec.find('.');
    std::string owner = spec.substr(0, dot);
    std::string grp = dot == std::string::npos ? "" : spec.substr(dot + 1);
    long uid = id_from(owner, s.passwdfile);
    // An id of -1 is an error only if a name was given. ".100 a.txt" has an empty owner, so it
    // passes and changes the group alone.
    if (!owner.empty() && uid < 0) {
        control_printf(2, "550 User '%s' not found.", owner.c_str());
        return;
    }
    long gid = id_from(grp, s.groupfile);
    if (!grp.empty() && gid < 0) {
        control_printf(2, "550 Group '%s' not found.", grp.c_str());
        return;
    }
    char* mapped = ferryd_cwd_mappath(s, fname.c_str());
    if (!mapped)
        return;
    run_write_script(s, s.pre_write_script, mapped);
    // An omitted owner or group arrives as -1 cast to the id type, which chown defines as no
    // change.
    if (chown(mapped, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        control_printf(2, "550 Error: %s.", strerror(errno));
    } else {
        ferryd_log("Changed owner of '%s' to UID %i GID %i.\n", fname.c_str(),
            static_cast<int>(uid), static_cast<int>(gid));
        control_printf(1, "200 CHOWN successful.");
    }
    run_write_script(s, s.post_write_script, mapped);
    free(mapped);
}

} // namespace

outcome command_site(ferryd_session& s, char* arg)
{
    if (config_opt_no("ENABLE_SITE")) {
        control_printf(2, "550 SITE commands are disabled.");
    } else if (strncasecmp(arg, "chmod ", 6) == 0) {
        site_chmod(s, arg + 6);
    } else if (strncasecmp(arg, "chown ", 6) == 0) {
        site_chown(s, arg + 6);
    } else if (str_ieq(arg, "help")) {
        // In a multi-line FTP reply the code is followed by "-" until the last line, which has a
        // space instead; that last line must stay last.
        control_printf(1, "211-Possible usages for SITE command:");
        control_printf(1, "211-site chmod <mask> <filename>");
        control_printf(1, "211-site chown <owner> <filename>");
        control_printf(1, "211 site md5 <filename>");
    } else {
        control_printf(2, "550 Unknown command: 'SITE %s'.", arg);
    }
    return outcome::go_on;
}
