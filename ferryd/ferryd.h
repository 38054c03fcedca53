// ferryd: the gateway's FTP server for USB storage.  Shared declarations.
//
// A daemon keeps its state in a ferryd_daemon record, a session in a
// ferryd_session record; both are passed to the code that uses them.  The
// configuration and the logs are each one module with its own state, opened
// by an init function and released by an end function.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <sys/types.h>

// ---- string and number helpers (util.cpp) ----------------------------------
void cutto(char* s, size_t n);
int replace(char* s, const char* from, const char* to, size_t bound);
char* mystrncpy(char* dst, const char* src, size_t n);
bool str_ieq(const char* a, const char* b);
bool str_iprefix(const char* s, const char* prefix);
// strtoul(...,0) with the 32-bit target's rules, result read as signed.
int32_t parse_num32(const char* s, int base = 0);
bool ct_equal(const char* a, const char* b); // constant time for equal lengths
int cloexec_open(const char* path, int flags, mode_t mode = 0);
long long monotonic_ms();
// Milliseconds left until DEADLINE (monotonic ms) for poll(): 0 when it has
// passed, -1 (no limit) when DEADLINE is 0.
int ms_until(long long deadline);

// Singly linked list of untyped data.
struct ferryd_list {
    void* data;
    ferryd_list* next;
};
void ferryd_list_add(ferryd_list** list, void* data);
int ferryd_list_count(ferryd_list* list);
void* ferryd_list_get(ferryd_list* list, int index);
void ferryd_list_del(ferryd_list** list, int index);

struct child_entry {
    int32_t pid;
    int32_t socket;
};

// ---- the records -----------------------------------------------------------------
enum { no_user = 0, user_named = 1, logged_in = 2, rename_pending = 3 };

// What a command handler tells the command loop: go on, end the session in
// order (status 0), or end it after a failure (status 1).
enum class outcome : uint8_t { go_on, end, fail };

// Why a session must end although no handler said so.
enum class stop_reason : uint8_t { none, term, timeout };

struct userinfo_t {
    char name[65];
    char passwd[256];
    uid_t uid;
    gid_t gid;
    char gecos[256];
    char home[256];
    char shell[256];
};

// The control connection's input: commands are read from fd 0 through this
// one buffer, so the transfer loops can ask whether a line already waits.
struct control_input {
    char buf[4096];
    size_t start = 0, end = 0;
    bool at_eof = false;
};

// Data connections and the transfer settings of PORT, PASV, TYPE and REST.
struct data_state {
    bool passive = false;
    bool epsv_all = false;
    int active_family = AF_INET;
    sockaddr_in sa {};
    sockaddr_in6 sa6 {};
    bool type_binary = true;
    unsigned long long restart_offset = 0;
    int pasvsock = -1;
    int sock = -1; // the data connection of the current transfer
};

struct ferryd_session {
    // start-up
    bool daemon_mode = false;
    bool iCheckMemCreate = false;
    int sock = 0; // the control connection (commands on 0, replies on 2)
    control_input ctl;
    // the peer and the server's own address on the control connection
    int socktype = AF_INET;
    sockaddr_in remotename {}, name {};
    sockaddr_in6 remotename6 {}, name6 {};
    char remotehostname[256] = "";
    // the user
    int state = no_user;
    char user[65] = "";
    userinfo_t userinfo {};
    FILE* passwdfile = nullptr;
    FILE* groupfile = nullptr;
    bool ids_changed = false; // a root or id change happened after login
    // transfers
    data_state data;
    int xfer_bufsize = 64000;
    // time-outs: seconds, and the control deadline (monotonic ms, 0 = disarmed)
    int control_timeout = 300, data_timeout = 100;
    long long control_deadline = 0;
    // write programs and the runner that starts them
    char pre_write_script[256] = "", post_write_script[256] = "";
    int runner_fd = -1;
    // the current directory and the rename source
    char* current_dir = nullptr;
    char* rename_source = nullptr;
    // administrative console
    bool admin_mode = false;
    int mystatuslog = -1;
    stop_reason stop = stop_reason::none;
};

struct ferryd_options {
    enum { inetd, daemon_detach, daemon_fg } mode = inetd;
    int given[2] = {-1, -1}; // -s: listening sockets handed over
    int ngiven = 0;
    int cmd_port = 0;
    bool check_usb = false; // -k
};

struct ferryd_daemon {
    int l4 = -1, l6 = -1;
    ferryd_list* child_list = nullptr;
    bool idle_exit = false;
};

// ---- start, daemon, session (server.cpp) ---------------------------------------
extern char** global_argv;
int daemon_run(const ferryd_options& o);
int session_run(ferryd_session& s, bool inetd);
// The one way out of a session: releases everything, returns STATUS.
int session_end(ferryd_session& s, int status);
// Signal handlers only record; these act.
struct pending_signals {
    volatile sig_atomic_t hup, term, alrm, chld;
};
extern pending_signals sig;
void install_signal(int signo);
// True when a recorded SIGTERM or control time-out ends the session.
bool session_stopping(ferryd_session& s);
void session_reload(ferryd_session& s); // acts on a recorded SIGHUP
void arm_control_timeout(ferryd_session& s);
void disarm_control_timeout(ferryd_session& s);
int xfer_bufsize_from(const char* value, bool reload);
int timeout_from(const char* value, int dflt, bool decimal);

// Waits until FD is ready for EVENTS or DEADLINE (monotonic ms; 0: none)
// passes.  Returns 1 ready, 0 timed out, -1 on an error or when the session
// must stop (then s.stop says why).
int wait_fd(ferryd_session& s, int fd, short events, long long deadline);
// Sends all of BUF, each part within data_timeout.
bool send_all(ferryd_session& s, int fd, const void* buf, size_t len);

// ---- configuration (config.cpp) ----------------------------------------------
extern char configpath[256];
extern int userinfo_set;
bool config_init(); // false: the file could not be opened (already answered)
bool config_parse(FILE* f); // false on an unrecoverable memory failure
void config_free();
// The user whose sections config_getoption consults once userinfo_set is on.
void config_bind_user(const char* user, const userinfo_t* info);
const char* config_getoption(const char* key);
void expand_groups();
void hidegroups_init();
bool group_is_hidden(gid_t gid);
void Reread_Config_File();
void config_end();
bool config_opt_yes(const char* key);
bool config_opt_no(const char* key);

// ---- logs and session register (log.cpp) ---------------------------------------
bool log_init(); // false: LOGFILE could not be opened (already answered)
void ferryd_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ferryd_statuslog(int type, int outcome, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void log_end();
int statuslog_reader(); // statuslogforreading, or -1
int statuslog_truncation_count(); // bumped each time this process truncates

struct session_record {
    uint8_t in_use;
    uint8_t pad1[3];
    int32_t pid;
    char user[65];
    char host[256];
    uint8_t pad2[3];
    int32_t time;
};
static_assert(sizeof(session_record) == 336, "register record layout");

#define FERRYDUTMP_PATH "/var/run/ferrydutmp"
#define STATUSLOG_PATH "/var/ferryd.status"
bool ferrydutmp_init(); // false: could not be opened (already answered)
void ferrydutmp_open_for_parent();
void ferrydutmp_close();
void ferrydutmp_log(const ferryd_session& s, bool login);
void ferrydutmp_end(const ferryd_session& s);
int ferrydutmp_usercount(const char* name);
bool ferrydutmp_pidexists(int32_t pid);
void ferrydutmp_remove_pid(int32_t pid);
// Calls FN for each in-use record (read under a shared lock).
void ferrydutmp_foreach(void (*fn)(const session_record&, void*), void* arg);

// ---- control connection (control.cpp) -------------------------------------------
constexpr size_t CMD_LINE_MAX = 254; // characters of one command line, CR LF included
// Reads one line into BUF (CR LF removed; BUF holds MAX + 1 bytes), waiting
// until DEADLINE (monotonic ms, 0: none).  Returns the length, -1 at the end
// of input, -2 when the deadline passed or the session must stop.  *overlong
// is set when the line was longer than MAX and the rest was thrown away.
int control_getline(ferryd_session& s, char* buf, size_t max, bool* overlong, long long deadline);
bool control_has_buffered_line(const ferryd_session& s);
// Takes in what the connection holds without waiting; true when a whole
// line is then buffered.
bool control_line_ready(ferryd_session& s);
void control_printf(int outcome, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void control_set_reply_fd(int fd); // replies go to fd 2 unless set
void control_write_raw(const char* text, size_t len);
void print_file(int code, const char* path);
outcome command_loop(ferryd_session& s);
outcome parsecmd(ferryd_session& s, char* line);
// Deletes the bytes below 32 of the LEN bytes at LINE (NULs too); returns
// the new length.
size_t clean_line(char* line, size_t len);
// Removes Telnet commands (IAC and the byte after it) from the start of LINE.
void strip_telnet(char* line);

// ---- login (login.cpp) --------------------------------------------------------------
void init_userinfo(ferryd_session& s);
int checkpass(ferryd_session& s, const char* password, bool allow_anonymous = true);
bool login_init(); // false: the initial change of root failed (already answered)
void login_end(ferryd_session& s);
void new_umask();

// ---- current directory and file commands (cwd.cpp) -------------------------------------
char* ferryd_cwd_mappath(const ferryd_session& s, const char* path);
char* ferryd_cwd_getcwd(const ferryd_session& s);
int ferryd_cwd_chdir(ferryd_session& s, const char* path);
void ferryd_cwd_init(ferryd_session& s);
void ferryd_cwd_end(ferryd_session& s);
void trim_last_component(char* path);
bool is_usb_storage_path(const ferryd_session& s, const char* mapped);
void run_write_script(ferryd_session& s, const char* script, const char* path);
void write_runner_start(ferryd_session& s, uid_t uid); // forked before the root change
void write_runner_stop(ferryd_session& s);
long mygetpwnam(const char* name, FILE* file);
void mygetpwuid(long id, FILE* file, char* buf, size_t len);
bool path_exists(const char* path); // lstat
bool path_readable(const char* path); // access check without opening
// The reply code for a refusal with the system error E: 451 for what can
// pass on a retry (no space, I/O, memory), 550 for the rest.
int refusal_code(int e);

// ---- transfers (transfer.cpp) -------------------------------------------------------------
bool open_data_connection(ferryd_session& s);
void close_data_connection(ferryd_session& s);
void transfer_end(ferryd_session& s); // closes every data socket

// ---- listing (listing.cpp) -----------------------------------------------------------------
void dirlist(ferryd_session& s, const char* path, int fd, bool longform, bool all);

// ---- command handlers (commands.cpp and the modules above) -------------------------------------
using command_handler = outcome (*)(ferryd_session& s, char* arg);
struct ftp_command {
    const char* name;
    const char* help;
    command_handler handler;
    uint8_t min_state;
    uint8_t showinfeat;
};
extern const ftp_command command_table[];
const ftp_command* find_command(const char* line);

outcome command_user(ferryd_session&, char*);
outcome command_pass(ferryd_session&, char*);
outcome command_syst(ferryd_session&, char*);
outcome command_noop(ferryd_session&, char*);
outcome command_allo(ferryd_session&, char*);
outcome command_quit(ferryd_session&, char*);
outcome command_opts(ferryd_session&, char*);
outcome command_help(ferryd_session&, char*);
outcome command_feat(ferryd_session&, char*);
outcome command_pwd(ferryd_session&, char*);
outcome command_cwd(ferryd_session&, char*);
outcome command_cdup(ferryd_session&, char*);
outcome command_mkd(ferryd_session&, char*);
outcome command_rmd(ferryd_session&, char*);
outcome command_dele(ferryd_session&, char*);
outcome command_rnfr(ferryd_session&, char*);
outcome command_rnto(ferryd_session&, char*);
outcome command_size(ferryd_session&, char*);
outcome command_mdtm(ferryd_session&, char*);
outcome command_site(ferryd_session&, char*);
outcome command_type(ferryd_session&, char*);
outcome command_rest(ferryd_session&, char*);
outcome command_port(ferryd_session&, char*);
outcome command_eprt(ferryd_session&, char*);
outcome command_pasv(ferryd_session&, char*);
outcome command_epsv(ferryd_session&, char*);
outcome command_retr(ferryd_session&, char*);
outcome command_stor(ferryd_session&, char*);
outcome command_appe(ferryd_session&, char*);
outcome command_mget(ferryd_session&, char*);
outcome command_mput(ferryd_session&, char*);
outcome command_list(ferryd_session&, char*);
outcome command_nlst(ferryd_session&, char*);
outcome command_stat(ferryd_session&, char*);
outcome command_admin_login(ferryd_session&, char*);
