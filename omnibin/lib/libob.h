// The common library of omnibin: the frame's globals, the message format and
// failure exit, checked wrappers, number parsers, signal names, path and string
// helpers, and the option parser.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

// ---------------------------------------------------------------- usage texts
// Each applet's usage text stands beside its entry; the build gathers them into
// one compressed stream in table order.  These expand to nothing in C++.
#define OB_USAGE(name, text)
#define OB_USAGE_ALIAS(name, same_as)
#define OB_NO_USAGE(name)

// ---------------------------------------------------------------- frame globals
extern const char* applet_name;
extern int xfunc_error_retval;
extern int die_sleep;
extern const char ob_banner[];
extern const char ob_omnibin_exec_path[];
extern char ob_common_bufsiz1[4097];
extern void* ptr_to_globals;
extern const char msg_eol[];

// When set, the failure exit calls this instead of ending the process (the
// shell's in-process builtins use it to get a status back).  It must not return.
extern void (*ob_die_hook)(int status);

// Applet table lookup (binary search, exact); index 0..45 or -1.
int applet_lookup(const char* name);
[[noreturn]] void ob_show_usage();
char* unpack_usage_texts();
// For applets whose code has not landed: "<name>: not built yet", status 1.
int ob_not_built();

// bzip2 decoder used by the usage path (fd must be -1: memory input).
struct bunzip_data;
int start_bunzip(bunzip_data** bdp, int in_fd, const unsigned char* inbuf, int len);
int read_bunzip(bunzip_data* bd, char* outbuf, int len);
void dealloc_bunzip(bunzip_data* bd);

// ---------------------------------------------------------------- shared texts
extern const char ob_msg_memory_exhausted[];
extern const char ob_msg_invalid_date[];
extern const char ob_msg_write_error[];
extern const char ob_msg_read_error[];
extern const char ob_msg_can_not_create_raw_socket[];
extern const char ob_msg_perm_denied_are_you_root[];
extern const char ob_msg_requires_arg[];
extern const char ob_msg_standard_output[];
extern const char ob_str_default[];
extern const char ob_dev_null[];
extern const char ob_default_login_shell[];
extern const char ob_PATH_root_path[];
extern const char ob_path_mtab_file[];
extern const int const_int_0;
extern const int const_int_1;

// ---------------------------------------------------------------- messages
#define OB_PRINTF(a, b) __attribute__((format(printf, a, b)))
void ob_verror_msg(const char* fmt, va_list p, const char* strerr);
void ob_error_msg(const char* fmt, ...) OB_PRINTF(1, 2);
[[noreturn]] void ob_error_msg_and_die(const char* fmt, ...) OB_PRINTF(1, 2);
void ob_perror_msg(const char* fmt, ...) OB_PRINTF(1, 2);
[[noreturn]] void ob_perror_msg_and_die(const char* fmt, ...) OB_PRINTF(1, 2);
void ob_simple_perror_msg(const char* s);
[[noreturn]] void ob_simple_perror_msg_and_die(const char* s);
[[noreturn]] void ob_perror_nomsg_and_die();
[[noreturn]] void ob_herror_msg_and_die(const char* fmt, ...) OB_PRINTF(1, 2);
void ob_info_msg(const char* fmt, ...) OB_PRINTF(1, 2);
[[noreturn]] void xfunc_die();
// Async-signal-safe failure exit: writes TEXT, the whole pre-built line, with
// write(2) and _exit()s with STATUS (no stdio, no atexit handlers).
[[noreturn]] void xfunc_die_from_signal(const char* text, int status);

// ---------------------------------------------------------------- memory
void* xmalloc(size_t size);
void* xzalloc(size_t size);
void* xrealloc(void* p, size_t size);
void* malloc_or_warn(size_t size);
char* xstrdup(const char* s);
char* xstrndup(const char* s, int n);
char* xasprintf(const char* fmt, ...) OB_PRINTF(1, 2);

// ---------------------------------------------------------------- descriptors and files
ssize_t safe_read(int fd, void* buf, size_t n);
ssize_t safe_write(int fd, const void* buf, size_t n);
ssize_t full_write(int fd, const void* buf, size_t n);
ssize_t read_fully(int fd, void* buf, size_t n);
void xwrite(int fd, const void* buf, size_t n);
ssize_t open_read_close(const char* path, void* buf, size_t n);
char* xmalloc_open_read_close(const char* path, size_t* size_inout);
int xopen(const char* path, int flags);
int xopen_mode(const char* path, int flags, int mode);
int open_or_warn(const char* path, int flags);
int open3_or_warn(const char* path, int flags, int mode);
FILE* xfopen(const char* path, const char* mode);
FILE* fopen_or_warn(const char* path, const char* mode);
DIR* xopendir(const char* path);
DIR* warn_opendir(const char* path);
void xstat(const char* path, struct stat* buf);
off_t xlseek(int fd, off_t offset, int whence);
void xchdir(const char* path);
void xsetuid(uid_t uid);
void xsetgid(gid_t gid);
int xsocket(int family, int type, int protocol);
void xbind(int fd, const struct sockaddr* sa, socklen_t len);
ssize_t xsendto(int fd, const void* buf, size_t n, const struct sockaddr* to, socklen_t tolen);
int ob_xioctl(int fd, unsigned long request, void* arg, const char* name);
int ob_ioctl_or_warn(int fd, unsigned long request, void* arg, const char* name);
int ioctl_or_perror_and_die(int fd, unsigned long request, void* arg, const char* fmt, ...)
    OB_PRINTF(4, 5);
void close_on_exec_on(int fd);
int device_open(const char* path, int mode);
int safe_poll(struct pollfd* fds, nfds_t n, int timeout_ms);
off_t ob_copyfd_eof(int from, int to);
void xprint_and_close_file(FILE* f);
char* xmalloc_readlink(const char* path);
char* xmalloc_readlink_or_warn(const char* path);
char* xrealloc_getcwd_or_warn(char* buf);
bool is_directory(const char* path, bool follow_links, struct stat* statbuf);
void xregcomp(regex_t* re, const char* pattern, int flags);

// ---------------------------------------------------------------- line readers
char* ob_get_chunk_from_file(FILE* f, int* end);
char* xmalloc_fgets(FILE* f);
char* xmalloc_getline(FILE* f);

// ---------------------------------------------------------------- numbers
// All follow the 32-bit target's rules on every host.
uint32_t xatoul(const char* s);
uint32_t xatoul_range(const char* s, uint32_t lower, uint32_t upper);
uint16_t xatou16(const char* s);
int32_t xatoi_u(const char* s);
int32_t xstrtol_range(const char* s, int base, int32_t lower, int32_t upper);
// errno-style: 0 when the text is a plain number; ERANGE or EINVAL otherwise.
uint32_t ob_strtoul(const char* s, char** end, int base);
int32_t ob_strtol(const char* s, char** end, int base);

// ---------------------------------------------------------------- signals
int get_signum(const char* name);
const char* get_signame(int number);
void print_signames();

// ---------------------------------------------------------------- strings and paths
const char* itoa(int n);
char* concat_path_file(const char* path, const char* name);
char* concat_subpath_file(const char* path, const char* name);
char* last_char_is(const char* s, int c);
const char* ob_basename(const char* path);
char* ob_get_last_path_component_nostrip(const char* path);
char* ob_get_last_path_component_strip(char* path);
char* ob_simplify_path(const char* path);
char* safe_strncpy(char* dst, const char* src, size_t size);
char* skip_whitespace(const char* s);
char* skip_non_whitespace(const char* s);
char* str_tolower(char* s);
int index_in_strings(const char* list, const char* key);
char ob_process_escape_sequence(const char** cursor);

struct llist_t {
    char* data;
    llist_t* link;
};
void llist_add_to_end(llist_t** list, void* data);
void* llist_pop(llist_t** list);

int get_terminal_width_height(int fd, int* width, int* height);
uint64_t monotonic_us();
uint64_t ob_makedev(unsigned major, unsigned minor);
uint32_t* crc32_filltable(uint32_t* table, bool msb_first);

// ---------------------------------------------------------------- users and groups
long get_ug_id(const char* s, long (*name_to_id)(const char*));
long xuname2uid(const char* name);
long xgroup2gid(const char* name);
struct ob_ugid {
    long uid;
    long gid;
};
void parse_chown_usergroup_or_die(ob_ugid* u, char* spec);

// ---------------------------------------------------------------- option parser
extern uint32_t option_mask32;
extern const char* opt_complementary;
uint32_t getopt32(char** argv, const char* optstring, ...);
