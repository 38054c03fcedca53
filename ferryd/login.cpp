// USER and PASS: system accounts (crypt and shadow) or the server's own user
// file, the refused-user list, the change of root and of user ids.
#include "ferryd.h"

#include <cerrno>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <shadow.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

char user[65];
userinfo_t userinfo;
FILE *passwdfile = nullptr, *groupfile = nullptr;
bool ids_changed = false;

namespace {

bool crypt_matches(const char* password, const char* hash)
{
    if (!hash || !*hash || hash[0] == '!' || hash[0] == '*')
        return false;
    const char* r = crypt(password, hash);
    if (!r || r[0] == '*')
        return false;
    return ct_equal(r, hash);
}

bool safe_file_user(const char* u)
{
    return !strchr(u, '/') && strcmp(u, ".") != 0 && strcmp(u, "..") != 0;
}

constexpr size_t USERFILE_WORD_MAX = 32; // a name, a plain password, a directory
constexpr size_t USERFILE_HASH_MAX = 255; // a crypt hash ("$id$salt$hash")

// Reads one white-space separated word of at most CAP characters; a longer
// word is read whole and marked too long.  Returns false at the end of the file.
bool read_word(FILE* f, char* w, size_t cap, bool* toolong)
{
    int c;
    do
        c = getc(f);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    if (c == EOF)
        return false;
    size_t n = 0;
    *toolong = false;
    while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        if (n < cap)
            w[n++] = static_cast<char>(c);
        else
            *toolong = true;
        c = getc(f);
    }
    w[n] = 0;
    return true;
}

// Looks the user up in the server's user file.  0: accepted (DIR set).
int userfile_check(const char* path, const char* password, char* dir)
{
    int fd = cloexec_open(path, O_RDONLY);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        return 1;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
        ferryd_log("Warning: the user file '%s' is readable by other accounts.\n", path);
    char w[4][USERFILE_HASH_MAX + 1];
    bool tl[4];
    int result = 1;
    for (;;) {
        int got = 0;
        bool toolong = false;
        for (; got < 4; got++) {
            if (!read_word(f, w[got], USERFILE_HASH_MAX, &tl[got]))
                break;
            // only a hashed password may be longer than a plain word
            if (!(got == 1 && w[got][0] == '$') && strlen(w[got]) > USERFILE_WORD_MAX)
                tl[got] = true;
            toolong |= tl[got];
        }
        if (got < 4)
            break;
        if (toolong || strcmp(w[0], user) != 0)
            continue;
        bool ok;
        if (strcmp(w[1], "*") == 0)
            ok = true;
        else if (w[1][0] == '$')
            ok = crypt_matches(password, w[1]);
        else
            ok = ct_equal(password, w[1]);
        if (ok) {
            mystrncpy(dir, w[3], 255);
            result = 0;
        }
        break; // the first record with the name decides
    }
    fclose(f);
    return result;
}

bool user_is_refused(const char* path)
{
    if (!*path)
        return false;
    int fd = cloexec_open(path, O_RDONLY);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    char line[512];
    bool refused = false;
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#')
            continue;
        line[strcspn(line, "\r\n")] = 0;
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
            line[--n] = 0;
        if (strcasecmp(line, user) == 0) {
            refused = true;
            break;
        }
    }
    fclose(f);
    return refused;
}

bool shell_refused()
{
    if (config_opt_no("AUTH_ETCSHELLS") || *user)
        return false;
    bool found = false;
    setusershell();
    for (char* s; (s = getusershell()) != nullptr;)
        if (strcmp(s, userinfo.shell) == 0) {
            found = true;
            break;
        }
    endusershell();
    return !found;
}

[[noreturn]] void fatal(const char* fmt, const char* arg = nullptr)
{
    if (arg)
        control_printf(2, fmt, arg);
    else
        control_printf(2, "%s", fmt);
    exit(0);
}

// Keeps only the right to bind ports below 1024 across the change of ids.
bool keep_bind_capability()
{
    __user_cap_header_struct hdr {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] {};
    data[0].effective = data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
    return syscall(SYS_capset, &hdr, data) == 0;
}

void set_user_ids(uid_t uid)
{
    if (geteuid() != 0)
        return; // a server started unprivileged cannot change ids
    bool port20 = config_opt_yes("DATAPORT20");
    if (port20)
        prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (setresuid(uid, uid, uid) != 0)
        fatal("421 Unable to change uid.");
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid)
        fatal("421 Unable to change uid.");
    if (port20) {
        keep_bind_capability();
        prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    }
    ids_changed = true;
}

void set_group_ids(gid_t gid, const char* account)
{
    if (geteuid() != 0)
        return;
    if (setgid(gid) != 0 || initgroups(account, gid) != 0)
        fatal("421 Unable to change gid.");
    gid_t r, e, s;
    if (getresgid(&r, &e, &s) != 0 || r != gid || e != gid || s != gid)
        fatal("421 Unable to change gid.");
}

void open_account_files()
{
    if (!config_opt_yes("RESOLVE_UIDS"))
        return;
    if (!passwdfile) {
        int fd = cloexec_open("/etc/passwd", O_RDONLY);
        if (fd >= 0)
            passwdfile = fdopen(fd, "r");
    }
    if (!groupfile) {
        int fd = cloexec_open("/etc/group", O_RDONLY);
        if (fd >= 0)
            groupfile = fdopen(fd, "r");
    }
}

} // namespace

void init_userinfo()
{
    passwd* pw = getpwnam(user);
    if (!pw)
        return;
    mystrncpy(userinfo.name, pw->pw_name, 64);
    mystrncpy(userinfo.passwd, pw->pw_passwd, 255);
    userinfo.uid = pw->pw_uid;
    userinfo.gid = pw->pw_gid;
    mystrncpy(userinfo.gecos, pw->pw_gecos ? pw->pw_gecos : "", 255);
    mystrncpy(userinfo.home, pw->pw_dir ? pw->pw_dir : "", 255);
    mystrncpy(userinfo.shell, pw->pw_shell ? pw->pw_shell : "", 255);
    userinfo_set = 1;
}

int checkpass(const char* password, bool allow_anonymous)
{
    passwd* pw = getpwnam(user);
    if (!pw)
        return 1;
    if (allow_anonymous && config_opt_yes("ANONYMOUS_USER"))
        return 0;
    if (crypt_matches(password, pw->pw_passwd))
        return 0;
    spwd* sp = getspnam(user);
    if (!sp)
        return 1;
    return crypt_matches(password, sp->sp_pwdp) ? 0 : 1;
}

void new_umask()
{
    const char* v = config_getoption("UMASK");
    if (!*v) {
        umask(022);
        return;
    }
    int32_t m = parse_num32(v, 8);
    if (m < 0) {
        ferryd_log("Error with umask value. Setting to 022.\n");
        m = 022;
    }
    umask(static_cast<mode_t>(m) & 0777);
}

void login_init()
{
    const char* root = config_getoption("INITIAL_CHROOT");
    if (!*root)
        return;
    if (chroot(root) != 0 || chdir("/") != 0) {
        control_printf(2, "421 Initial chroot failed.\r\n.");
        exit(1);
    }
}

void login_end()
{
    if (passwdfile)
        fclose(passwdfile);
    if (groupfile)
        fclose(groupfile);
    passwdfile = groupfile = nullptr;
}

int ferryd_login(const char* password)
{
    const char* file_auth = config_getoption("FILE_AUTH");
    bool filemode = *file_auth != 0;
    char sessiondir[256] = "";
    passwd* pw = nullptr;

    if (filemode) {
        bool ok = safe_file_user(user) && userfile_check(file_auth, password, sessiondir) == 0;
        if (!ok) {
            if (safe_file_user(user) && config_opt_yes("ANONYMOUS_USER")) {
                strcpy(sessiondir, "/");
            } else {
                control_printf(2, "530-Authentication incorrect.");
                return 1;
            }
        }
    } else {
        pw = getpwnam(user);
        if (*user && !str_ieq(user, "anonymous") && !pw)
            fatal("421 Login incorrect.");
    }

    const char* deny = config_getoption("DENY_LOGIN");
    if (*deny && strncasecmp(deny, "no", 2) != 0) {
        if (strncasecmp(deny, "yes", 3) == 0)
            control_printf(2, "421 Login incorrect.");
        else
            control_printf(2, "421-Server disabled.\r\n421 Reason: %s", deny);
        ferryd_log("Login as user '%s' failed: Server disabled.\n", user);
        exit(0);
    }

    if (!filemode) {
        if (user_is_refused(config_getoption("PATH_FTPUSERS")) || shell_refused()) {
            control_printf(2, "530-Login incorrect.");
            return 1;
        }
        // The account checks come before the password check, so the reply tells
        // nothing about the password of an account that may not log in.
        if (pw) {
            ferryd_log("Login as user '%s' failed. userinfino = '%s'.\n", user, userinfo.gecos);
            if (!str_ieq(userinfo.gecos, "ftp user")) {
                control_printf(2, "530-the login name is not ftp user name.");
                return 1;
            }
        }
        if (checkpass(password) != 0)
            return 1;
    }

    char root[512];
    const char* rootdir = config_getoption("ROOTDIR");
    mystrncpy(root, *rootdir ? rootdir : "%h", 511);
    bool do_chroot = !config_opt_no("DO_CHROOT");
    open_account_files();

    if (filemode) {
        replace(root, "%h", sessiondir, 512);
        replace(root, "%u", user, 512);
        uid_t uid = geteuid();
        if (geteuid() == 0) {
            const char* runas = config_getoption("FILE_AUTH_RUNAS");
            if (!*runas)
                runas = "nobody";
            passwd* ra = getpwnam(runas);
            if (!ra)
                fatal("421 Unable to change uid.");
            uid = ra->pw_uid;
            gid_t gid = ra->pw_gid;
            char name[65];
            mystrncpy(name, ra->pw_name, 64);
            set_group_ids(gid, name);
        }
        write_runner_start(uid);
        if (do_chroot) {
            if (chroot(root) != 0)
                fatal("421 Unable to change root directory.\r\n");
            ids_changed = true;
            if (chdir("/") != 0)
                fatal("421 Unable to change working directory.\r\n");
            set_user_ids(uid);
        } else {
            set_user_ids(uid);
            if (chdir(root) != 0) {
                control_printf(2, "230-Couldn't change cwd to '%s': %s.", root, strerror(errno));
                if (chdir("/") != 0)
                    fatal("421 Unable to change working directory.\r\n");
            }
        }
    } else {
        replace(root, "%u", userinfo.name, 512);
        replace(root, "%h", userinfo.home, 512);
        set_group_ids(userinfo.gid, userinfo.name);
        write_runner_start(userinfo.uid);
        if (do_chroot) {
            if (chroot(root) != 0) {
                control_printf(2, "421 Unable to change root directory.\r\n%s.", strerror(errno));
                exit(0);
            }
            ids_changed = true;
            set_user_ids(userinfo.uid);
            if (chdir("/") != 0) {
                control_printf(
                    2, "421 Unable to change working directory.\r\n%s.", strerror(errno));
                exit(0);
            }
        } else {
            set_user_ids(userinfo.uid);
            if (chdir(root) != 0) {
                control_printf(2, "230-Couldn't change cwd to '%s': %s.", root, strerror(errno));
                if (chdir("/") != 0)
                    fatal("421 Unable to change working directory.\r\n");
            }
        }
    }

    new_umask();
    char motd[512];
    mystrncpy(motd, config_getoption("MOTD_USER"), 511);
    if (filemode)
        replace(motd, "%h", sessiondir, 512);
    replace(motd, "%u", user, 512);
    print_file(230, motd);
    control_printf(1, "230 User logged in.");
    ferrydutmp_log(true);
    ferryd_log("Successfully logged in as user '%s'.\n", user);
    const char* autodir = config_getoption("AUTO_CHDIR");
    if (*autodir && chdir(autodir) != 0) {
        // ignored: the session starts where it is
    }
    state = logged_in;
    ferryd_cwd_init();
    return 0;
}

void command_user(char* arg)
{
    if (state != no_user) {
        control_printf(2, "503 Username already given.");
        return;
    }
    mystrncpy(user, arg, 64);
    int saved = userinfo_set;
    userinfo_set = 1;
    char alias[65];
    mystrncpy(alias, config_getoption("ALIAS"), 64);
    userinfo_set = saved;
    if (*alias)
        mystrncpy(user, alias, 64);
    init_userinfo();
    expand_groups();
    state = user_named;
    control_printf(1, "331 Password please.");
}

void command_pass(char* arg)
{
    if (state >= logged_in) {
        control_printf(2, "503 Already logged in.");
        return;
    }
    if (ferryd_login(arg) != 0) {
        ferryd_log("Login as user '%s' failed.\n", user);
        control_printf(2, "530 Login incorrect.");
        state = no_user;
    }
}
