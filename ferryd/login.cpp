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

namespace {

bool crypt_matches(const char* password, const char* hash)
{
    // An empty hash or one starting with '!' or '*' marks an account without a usable password, so
    // no input can match it.
    if (!hash || !*hash || hash[0] == '!' || hash[0] == '*')
        return false;
    // The stored hash doubles as the setting: crypt takes method and salt from its start, so the
    // right password reproduces the whole string. A result starting with '*' reports failure.
    const char* r = crypt(password, hash);
    if (!r || r[0] == '*')
        return false;
    return ct_equal(r, hash);
}

// The name can be put into the root path through "%u", where a slash or a dot name would lead to a
// different directory.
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
    // Characters beyond cap are read and dropped, so the next call starts at the next word and not
    // in the middle of this one. The buffer must hold cap + 1 bytes.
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
int userfile_check(const char* path, const char* user, const char* password, char* dir)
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
    // A record is four words: name, password, a third that is not used here, and the directory.
    // Line ends count as plain white space, so the grouping rests on the word count alone.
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
        // The end of the file or an incomplete last record; neither can log anyone in.
        if (got < 4)
            break;
        // A record with an overlong word is skipped whole, so a shortened name or password is not
        // compared.
        if (toolong || strcmp(w[0], user) != 0)
            continue;
        bool ok;
        // A lone "*" accepts any password, a leading '$' marks a hash, and anything else is
        // compared as plain text.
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

bool user_is_refused(const ferryd_session& s, const char* path)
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
        // Line ends and trailing blanks are removed first, as the comparison below needs the whole
        // line to equal the name. Case is ignored, so "Root" also refuses "root".
        line[strcspn(line, "\r\n")] = 0;
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
            line[--n] = 0;
        if (strcasecmp(line, s.user) == 0) {
            refused = true;
            break;
        }
    }
    fclose(f);
    return refused;
}

bool shell_refused(const ferryd_session& s)
{
    if (config_opt_no("AUTH_ETCSHELLS") || *s.user)
        return false;
    bool found = false;
    setusershell();
    for (char* sh; (sh = getusershell()) != nullptr;)
        if (strcmp(sh, s.userinfo.shell) == 0) {
            found = true;
            break;
        }
    endusershell();
    return !found;
}

// How a login attempt ended.
enum class login_result { ok, failed, ended, fatal };

// A failure that ends the session with status 1: the reply, then the end.
login_result fatal(const char* fmt, const char* arg = nullptr)
{
    if (arg)
        control_printf(2, fmt, arg);
    else
        control_printf(2, "%s", fmt);
    // Returned so that callers can answer and leave in one statement; command_pass turns it into
    // outcome::fail.
    return login_result::fatal;
}

// Keeps only the right to bind ports below 1024 across the change of ids.
bool keep_bind_capability()
{
    // Process id 0 means the caller itself. This version of the interface takes two data elements,
    // and everything left at zero in them is given up.
    __user_cap_header_struct hdr {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] {};
    data[0].effective = data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
    return syscall(SYS_capset, &hdr, data) == 0;
}

// Who the session becomes and where it is confined.
struct privilege_target {
    const char* account; // for the supplementary groups
    uid_t uid;
    gid_t gid;
    const char* root; // the root directory (with chroot) or the start directory
    bool do_chroot;
};

bool groups_are(gid_t gid, const char* account)
{
    gid_t r, e, sv;
    // Real, effective and saved ids must all agree, because a leftover saved id could be switched
    // back to.
    if (getresgid(&r, &e, &sv) != 0 || r != gid || e != gid || sv != gid)
        return false;
    // the supplementary groups are exactly those of the account
    int nwant = 0;
    // Called without a buffer just to learn the number of groups, which it stores in nwant.
    getgrouplist(account, gid, nullptr, &nwant);
    int nhave = getgroups(0, nullptr);
    if (nwant <= 0 || nhave < 0)
        return false;
    auto* want = static_cast<gid_t*>(malloc(sizeof(gid_t) * static_cast<size_t>(nwant)));
    // One element extra, so that a process without supplementary groups does not ask for zero
    // bytes and a null result means only a failed allocation.
    auto* have = static_cast<gid_t*>(malloc(sizeof(gid_t) * (static_cast<size_t>(nhave) + 1)));
    bool ok = want && have && getgrouplist(account, gid, want, &nwant) >= 0 &&
        getgroups(nhave, have) == nhave;
    // Compares in one direction: each group the process holds must be on the account's list, while
    // a listed group that is not held does not fail the check.
    for (int i = 0; ok && i < nhave; i++) {
        bool listed = false;
        for (int j = 0; j < nwant && !listed; j++)
            listed = have[i] == want[j];
        ok = listed;
    }
    free(want);
    free(have);
    return ok;
}

// The one change of privileges of every login: groups and group id, the
// write-program runner, the root, the user id, the directory.  Each step is
// checked; a failure is answered and ends the session with status 1.
login_result drop_privileges(ferryd_session& s, const privilege_target& t)
{
    bool root = geteuid() == 0; // a server started unprivileged cannot change ids
    if (root) {
        // Groups have to change while the process is still root, since the right to set them is
        // lost with the user id. The inherited groups are cleared before the account's own are
        // loaded.
        if (setgroups(0, nullptr) != 0 || initgroups(t.account, t.gid) != 0 ||
            setresgid(t.gid, t.gid, t.gid) != 0 || !groups_are(t.gid, t.account))
            return fatal("421 Unable to change gid.");
    }
    // Started before the change of root and of user id, so it begins with the rights and the file
    // system view the server has at this point.
    write_runner_start(s, t.uid);
    if (t.do_chroot) {
        // Also needs root rights, hence its place before setresuid.
        if (chroot(t.root) != 0)
            return fatal("421 Unable to change root directory.\r\n%s.", strerror(errno));
        s.ids_changed = true;
    }
    if (root) {
        bool port20 = config_opt_yes("DATAPORT20");
        // Without this flag the kernel clears the permitted capabilities when all user ids leave
        // 0, and keep_bind_capability would have nothing left to keep.
        if (port20)
            prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
        uid_t r, e, sv;
        // Reads the ids back and does not rely on the return value alone.
        if (setresuid(t.uid, t.uid, t.uid) != 0 || getresuid(&r, &e, &sv) != 0 || r != t.uid ||
            e != t.uid || sv != t.uid)
            return fatal("421 Unable to change uid.");
        if (port20) {
            // The result is not checked: if this fails, the login goes on without the right to
            // bind low ports.
            keep_bind_capability();
            prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
        }
        s.ids_changed = true;
    }
    if (t.do_chroot) {
        // chroot leaves the working directory where it was, possibly outside the new root, so the
        // process has to move inside.
        if (chdir("/") != 0)
            return fatal("421 Unable to change working directory.\r\n%s.", strerror(errno));
    } else if (chdir(t.root) != 0) {
        // Without chroot a missing start directory is not fatal. The client gets a continuation
        // line of the 230 reply and the session starts in "/".
        control_printf(2, "230-Couldn't change cwd to '%s': %s.", t.root, strerror(errno));
        if (chdir("/") != 0)
            return fatal("421 Unable to change working directory.\r\n%s.", strerror(errno));
    }
    return login_result::ok;
}

// Has to run before chroot, after which /etc/passwd and /etc/group may be out of reach. The open
// streams serve the owner and group columns of listings.
void open_account_files(ferryd_session& s)
{
    if (!config_opt_yes("RESOLVE_UIDS"))
        return;
    if (!s.passwdfile) {
        int fd = cloexec_open("/etc/passwd", O_RDONLY);
        if (fd >= 0)
            s.passwdfile = fdopen(fd, "r");
    }
    if (!s.groupfile) {
        int fd = cloexec_open("/etc/group", O_RDONLY);
        if (fd >= 0)
            s.groupfile = fdopen(fd, "r");
    }
}

login_result ferryd_login(ferryd_session& s, const char* password)
{
    const char* file_auth = config_getoption("FILE_AUTH");
    // An empty FILE_AUTH selects system accounts; any other value is the path of the user file.
    bool filemode = *file_auth != 0;
    char sessiondir[256] = "";
    passwd* pw = nullptr;

    if (filemode) {
        bool ok =
            safe_file_user(s.user) && userfile_check(file_auth, s.user, password, sessiondir) == 0;
        if (!ok) {
            if (safe_file_user(s.user) && config_opt_yes("ANONYMOUS_USER")) {
                strcpy(sessiondir, "/");
            } else {
                // Only the first line of the reply; command_pass adds the closing "530 Login
                // incorrect." for each failed result.
                control_printf(2, "530-Authentication incorrect.");
                return login_result::failed;
            }
        }
    } else {
        pw = getpwnam(s.user);
        // An unknown account ends the session here. An empty name or "anonymous" without an
        // account passes this point, but checkpass then turns it down.
        if (*s.user && !str_ieq(s.user, "anonymous") && !pw) {
            control_printf(2, "421 Login incorrect.");
            return login_result::ended;
        }
    }

    const char* deny = config_getoption("DENY_LOGIN");
    // Empty or starting with "no" leaves logins open, "yes" refuses without a reason, and other
    // text is sent to the client as the reason. Such a reason must therefore not begin with "no".
    if (*deny && strncasecmp(deny, "no", 2) != 0) {
        if (strncasecmp(deny, "yes", 3) == 0)
            control_printf(2, "421 Login incorrect.");
        else
            control_printf(2, "421-Server disabled.\r\n421 Reason: %s", deny);
        ferryd_log("Login as user '%s' failed: Server disabled.\n", s.user);
        return login_result::ended;
    }

    if (!filemode) {
        if (user_is_refused(s, config_getoption("PATH_FTPUSERS")) || shell_refused(s)) {
            control_printf(2, "530-Login incorrect.");
            return login_result::failed;
        }
        // The account checks come before the password check, so the reply tells
        // nothing about the password of an account that may not log in.
        if (pw) {
            ferryd_log("Login as user '%s' failed. userinfino = '%s'.\n", s.user, s.userinfo.gecos);
            // Only system accounts whose gecos field reads "ftp user" may log in; the field was
            // filled by init_userinfo when USER was handled.
            if (!str_ieq(s.userinfo.gecos, "ftp user")) {
                control_printf(2, "530-the login name is not ftp user name.");
                return login_result::failed;
            }
        }
        if (checkpass(s, password) != 0)
            return login_result::failed;
    }

    char root[512];
    const char* rootdir = config_getoption("ROOTDIR");
    mystrncpy(root, *rootdir ? rootdir : "%h", 511);
    open_account_files(s);
    // t.root points at the local buffer, so the replacements made in root below are what
    // drop_privileges sees.
    privilege_target t {
        s.userinfo.name, s.userinfo.uid, s.userinfo.gid, root, !config_opt_no("DO_CHROOT")};
    char runas_name[65];
    if (filemode) {
        // "%h" goes first, so a "%u" within the directory from the user file is filled in as well.
        // With ROOTDIR "/srv/%u" and user "bob" the root becomes "/srv/bob".
        replace(root, "%h", sessiondir, 512);
        replace(root, "%u", s.user, 512);
        // user-file sessions run as the FILE_AUTH_RUNAS account
        const char* runas = config_getoption("FILE_AUTH_RUNAS");
        passwd* ra = getpwnam(*runas ? runas : "nobody");
        // An unprivileged server can do without the account, because it keeps its own ids below.
        if (geteuid() == 0 && !ra)
            return fatal("421 Unable to change uid.");
        // Copied because getpwnam returns static storage that a later lookup may overwrite.
        mystrncpy(runas_name, ra ? ra->pw_name : "", 64);
        t.account = runas_name;
        t.uid = ra ? ra->pw_uid : geteuid();
        t.gid = ra ? ra->pw_gid : getegid();
    } else {
        replace(root, "%u", s.userinfo.name, 512);
        replace(root, "%h", s.userinfo.home, 512);
    }
    login_result r = drop_privileges(s, t);
    if (r != login_result::ok)
        return r;

    new_umask();
    char motd[512];
    // Read after the change of root, so with chroot the path counts from the new root.
    mystrncpy(motd, config_getoption("MOTD_USER"), 511);
    if (filemode)
        replace(motd, "%h", sessiondir, 512);
    replace(motd, "%u", s.user, 512);
    print_file(230, motd);
    control_printf(1, "230 User logged in.");
    // Works after the privileges are gone because the register's descriptor was opened earlier.
    ferrydutmp_log(s, true);
    ferryd_log("Successfully logged in as user '%s'.\n", s.user);
    const char* autodir = config_getoption("AUTO_CHDIR");
    if (*autodir && chdir(autodir) != 0) {
        // ignored: the session starts where it is
    }
    s.state = logged_in;
    // Comes after every chdir of the login, so that it starts from the final directory.
    ferryd_cwd_init(s);
    return login_result::ok;
}

} // namespace

// For an unknown name, userinfo and userinfo_set keep their old values and nothing is reported.
void init_userinfo(ferryd_session& s)
{
    passwd* pw = getpwnam(s.user);
    if (!pw)
        return;
    userinfo_t& u = s.userinfo;
    mystrncpy(u.name, pw->pw_name, 64);
    mystrncpy(u.passwd, pw->pw_passwd, 255);
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    mystrncpy(u.gecos, pw->pw_gecos ? pw->pw_gecos : "", 255);
    mystrncpy(u.home, pw->pw_dir ? pw->pw_dir : "", 255);
    mystrncpy(u.shell, pw->pw_shell ? pw->pw_shell : "", 255);
    userinfo_set = 1;
}

// Returns 0 to accept. The passwd entry is tried first and the shadow entry second; getspnam
// normally needs root, so this belongs before drop_privileges.
int checkpass(ferryd_session& s, const char* password, bool allow_anonymous)
{
    passwd* pw = getpwnam(s.user);
    if (!pw)
        return 1;
    if (allow_anonymous && config_opt_yes("ANONYMOUS_USER"))
        return 0;
    if (crypt_matches(password, pw->pw_passwd))
        return 0;
    spwd* sp = getspnam(s.user);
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
    // Read as octal: "027" clears group write and all rights of others, so a file created with
    // 0666 ends up as 0640. A negative result is taken as an error.
    int32_t m = parse_num32(v, 8);
    if (m < 0) {
        ferryd_log("Error with umask value. Setting to 022.\n");
        m = 022;
    }
    umask(static_cast<mode_t>(m) & 0777);
}

bool login_init()
{
    const char* root = config_getoption("INITIAL_CHROOT");
    if (!*root)
        return true;
    // The chdir is part of the confinement, as chroot alone does not move the working directory.
    // An empty option skips both and counts as success.
    if (chroot(root) != 0 || chdir("/") != 0) {
        control_printf(2, "421 Initial chroot failed.\r\n.");
        return false;
    }
    return true;
}

void login_end(ferryd_session& s)
{
    if (s.passwdfile)
        fclose(s.passwdfile);
    if (s.groupfile)
        fclose(s.groupfile);
    // Cleared so that a second call does not close the streams twice.
    s.passwdfile = s.groupfile = nullptr;
}

outcome command_user(ferryd_session& s, char* arg)
{
    // A name is accepted once per attempt; command_pass sets the state back to no_user after a
    // failure, and USER may then be sent again.
    if (s.state != no_user) {
        control_printf(2, "503 Username already given.");
        return outcome::go_on;
    }
    mystrncpy(s.user, arg, 64);
    int saved = userinfo_set;
    // Held at 1 for the ALIAS lookup only. It is restored before init_userinfo, which sets it for
    // good when the account exists.
    userinfo_set = 1;
    char alias[65];
    mystrncpy(alias, config_getoption("ALIAS"), 64);
    userinfo_set = saved;
    // The alias replaces the name the client gave, so the password check, the paths and the
    // session register all work with the alias.
    if (*alias)
        mystrncpy(s.user, alias, 64);
    init_userinfo(s);
    expand_groups();
    s.state = user_named;
    // Sent whether or not the account was found, so this reply does not reveal which names exist.
    control_printf(1, "331 Password please.");
    return outcome::go_on;
}

outcome command_pass(ferryd_session& s, char* arg)
{
    if (s.state >= logged_in) {
        control_printf(2, "503 Already logged in.");
        return outcome::go_on;
    }
    // Only a plain failure reaches the code below the switch and lets the client try again; the
    // other results have already sent their final reply.
    switch (ferryd_login(s, arg)) {
    case login_result::ok: return outcome::go_on;
    case login_result::ended: return outcome::end;
    case login_result::fatal: return outcome::fail;
    case login_result::failed: break;
    }
    ferryd_log("Login as user '%s' failed.\n", s.user);
    control_printf(2, "530 Login incorrect.");
    s.state = no_user;
    return outcome::go_on;
}
