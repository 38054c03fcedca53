// The one message format (applet name, text, optional error text, line end)
// and the failure exit, with the texts several applets share.
#pragma once

#include <cstdarg>
#include <cstdio>
#ifndef __GLIBC__
#include <stdio_ext.h>
#endif

extern const char* applet_name;
// Exit status of the failure exit (1 when an applet starts).
extern int xfunc_error_retval;
// Seconds slept before the failure exit.
extern int die_sleep;
extern const char msg_eol[];

// When set, the failure exit calls this instead of ending the process (the
// shell's in-process builtins use it to get a status back).  It must not return.
extern void (*ob_die_hook)(int status);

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

// Whether the stream holds output that a flush would write; read from the
// stream itself where the C library allows, so that a program with nothing
// to flush does not call into stdio at all.
inline bool ob_stdio_pending(FILE* f)
{
#ifdef __GLIBC__
    // a wide-oriented stream keeps its text elsewhere: the flush decides
    return f->_mode > 0 || f->_IO_write_ptr > f->_IO_write_base;
#else
    return __fpending(f) != 0;
#endif
}
// Whether the stream has nothing to write and has met no error, so that a
// flush and ferror would do nothing (false where the stream cannot tell).
inline bool ob_stdio_settled(FILE* f)
{
#ifdef _IO_ERR_SEEN
    return !ob_stdio_pending(f) && !(f->_flags & _IO_ERR_SEEN);
#else
    (void)f;
    return false;
#endif
}
// Flushes standard output; a failure is kept for the write error reported
// at exit (the stream forgets its reason once it has dropped the data).
int ob_fflush_stdout();
// The error number of the latest failed flush of standard output (0: none).
extern int ob_stdout_errno;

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
// "memory exhausted" through the failure exit (also what a failed new does).
[[noreturn]] void ob_out_of_memory();
// Async-signal-safe failure exit: writes TEXT, the whole pre-built line, with
// write(2) and _exit()s with STATUS (no stdio, no atexit handlers).
[[noreturn]] void xfunc_die_from_signal(const char* text, int status);
