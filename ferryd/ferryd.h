// ferryd: the gateway's FTP server for USB storage.  Shared declarations.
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

// Waits until FD is ready for EVENTS, at most TIMEOUT_MS (-1: no limit).
// Returns 1 ready, 0 timed out, -1 error.  Acts on signals while waiting.
int wait_fd(int fd, short events, int timeout_ms);
// Sends all of BUF, each part under a time-out of TIMEOUT_S seconds.
bool send_all(int fd, const void* buf, size_t len, int timeout_s);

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

// ---- configuration (config.cpp) ----------------------------------------------
extern char configpath[256];
extern int userinfo_set;
void config_init();
bool config_parse(FILE* f); // false on an unrecoverable memory failure
void config_free();
const char* config_getoption(const char* key);
void expand_groups();
void hidegroups_init();
bool group_is_hidden(gid_t gid);
void Reread_Config_File();
void config_end();
bool config_opt_yes(const char* key);
bool config_opt_no(const char* key);

// ---- logs and session register (log.cpp) ---------------------------------------
void log_init();
void ferryd_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ferryd_statuslog(int type, int outcome, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void log_end();
extern int statuslog_fd;
extern int statuslogforreading;
extern int statuslog_truncations; // bumped each time this process truncates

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
void ferrydutmp_init();
int ferrydutmp_open_for_parent();
void ferrydutmp_log(bool login);
void ferrydutmp_end();
int ferrydutmp_usercount(const char* name);
bool ferrydutmp_pidexists(int32_t pid);
void ferrydutmp_remove_pid(int32_t pid);
// Calls FN for each in-use record (read under a shared lock).
void ferrydutmp_foreach(void (*fn)(const session_record&, void*), void* arg);

// ---- control connection (control.cpp) -------------------------------------------
constexpr size_t CMD_LINE_MAX = 254; // characters of one command line, CR LF included
// Reads one line from the control connection into BUF (CR LF removed).
// Returns the length, -1 at the end of input.  *overlong is set when the
// line was longer than MAX and the rest was thrown away.
int control_getline(char* buf, size_t max, bool* overlong);
bool control_has_buffered_line();
// Takes in what the connection holds without waiting; true when a whole
// line is then buffered.
bool control_line_ready();
bool control_at_eof();
bool control_has_buffered_data();
void control_printf(int outcome, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
extern int control_fd; // replies go here: the connection, fd 2
void control_write_raw(const char* text, size_t len);
void print_file(int code, const char* path);
void command_loop();
int parsecmd(char* line);
void clean_line(char* line);

// ---- signals (main.cpp) ----------------------------------------------------------
extern volatile sig_atomic_t sig_hup, sig_term, sig_alrm, sig_chld;
void handle_pending_signals(); // act on recorded signals (session)
void arm_control_timeout();
void disarm_control_timeout();

// ---- session globals (main.cpp) ---------------------------------------------------
extern int socktype;
extern sockaddr_in remotename, name;
extern sockaddr_in6 remotename6, name6;
extern char remotehostname[256];
extern int control_timeout, data_timeout, xfer_bufsize;
extern char pre_write_script[256], post_write_script[256];
extern int iCheckMemCreate;
extern char** global_argv;
extern int sock;
extern bool daemon_mode;
extern int state;
enum { no_user = 0, user_named = 1, logged_in = 2, rename_pending = 3 };
int xfer_bufsize_from(const char* value, bool reload);
int timeout_from(const char* value, int dflt, bool decimal);

// ---- login (login.cpp) --------------------------------------------------------------
struct userinfo_t {
    char name[65];
    char passwd[256];
    uid_t uid;
    gid_t gid;
    char gecos[256];
    char home[256];
    char shell[256];
};
extern char user[65];
extern userinfo_t userinfo;
extern FILE *passwdfile, *groupfile;
extern bool ids_changed; // a root or id change happened after login
void init_userinfo();
int checkpass(const char* password, bool allow_anonymous = true);
int ferryd_login(const char* password);
void login_init();
void login_end();
void new_umask();
void command_user(char* arg);
void command_pass(char* arg);
void take_bind_privilege(bool on); // DATAPORT20 helper

// ---- current directory and file commands (cwd.cpp) -------------------------------------
char* ferryd_cwd_mappath(const char* path);
char* ferryd_cwd_getcwd();
int ferryd_cwd_chdir(const char* path);
void ferryd_cwd_init();
void ferryd_cwd_end();
const char* ferryd_cwd_current();
void trim_last_component(char* path);
bool is_usb_storage_path(const char* mapped);
void run_write_script(const char* script, const char* path);
void write_runner_start(uid_t uid); // forked before the root change
void write_runner_stop();
long mygetpwnam(const char* name, FILE* file);
void mygetpwuid(long id, FILE* file, char* buf, size_t len);
bool path_exists(const char* path); // lstat
bool path_readable(const char* path); // access check without opening

// ---- transfers (transfer.cpp) -------------------------------------------------------------
bool open_data_connection();
void close_data_connection();
extern int data_sock;
extern int pasvsock;
void transfer_reset_on_exit();

// ---- listing (listing.cpp), admin (admin.cpp) -------------------------------------------------
void dirlist(const char* path, int fd, bool longform, bool all);

// ---- command handlers (commands.cpp and the modules above) -------------------------------------
using command_handler = void (*)(char* arg);
struct ftp_command {
    const char* name;
    const char* help;
    command_handler handler;
    uint8_t min_state;
    uint8_t showinfeat;
};
extern const ftp_command command_table[];
const ftp_command* find_command(const char* line);

void command_syst(char*);
void command_noop(char*);
void command_allo(char*);
void command_quit(char*);
void command_opts(char*);
void command_help(char*);
void command_feat(char*);
void command_pwd(char*);
void command_cwd(char*);
void command_cdup(char*);
void command_mkd(char*);
void command_rmd(char*);
void command_dele(char*);
void command_rnfr(char*);
void command_rnto(char*);
void command_size(char*);
void command_mdtm(char*);
void command_site(char*);
void command_type(char*);
void command_rest(char*);
void command_port(char*);
void command_eprt(char*);
void command_pasv(char*);
void command_epsv(char*);
void command_retr(char*);
void command_stor(char*);
void command_appe(char*);
void command_mget(char*);
void command_mput(char*);
void command_list(char*);
void command_nlst(char*);
void command_stat(char*);
void command_admin_login(char*);
void ferryd_exit(int status) __attribute__((noreturn));
