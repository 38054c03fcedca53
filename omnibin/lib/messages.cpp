// The one message format and the failure exit.
#include "ob_xfuncs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

// Turns printf-style messages into single lines on descriptor 2, "name: message: error text", and
// ends the process for the fatal variants. The variadic functions are thin wrappers: they choose
// the error text, pass their arguments to ob_verror_msg, and the "_and_die" ones then go through
// xfunc_die. Status, delay and hook are globals, so a caller must set them before the fatal call.
const char msg_eol[] = "\n";
void (*ob_die_hook)(int status);

const char ob_msg_memory_exhausted[] = "memory exhausted";
const char ob_msg_invalid_date[] = "invalid date '%s'";
const char ob_msg_write_error[] = "write error";
const char ob_msg_read_error[] = "read error";
const char ob_msg_can_not_create_raw_socket[] = "can't create raw socket";
const char ob_msg_perm_denied_are_you_root[] = "permission denied. (are you root?)";
const char ob_msg_requires_arg[] = "%s requires an argument";
const char ob_msg_standard_output[] = "standard output";
const char ob_str_default[] = "default";
const char ob_dev_null[] = "/dev/null";
const char ob_default_login_shell[] = "-/bin/sh";
const char ob_PATH_root_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
const char ob_path_mtab_file[] = "/proc/mounts";
const int const_int_0 = 0;
const int const_int_1 = 1;

void ob_out_of_memory()
{
    ob_error_msg_and_die("%s", ob_msg_memory_exhausted);
}

void xfunc_die()
{
    if (die_sleep)
        sleep(die_sleep);
    // The hook runs before exit; if it returns, the process still ends with the same status.
    if (ob_die_hook)
        ob_die_hook(xfunc_error_retval);
    exit(xfunc_error_retval);
}

void xfunc_die_from_signal(const char* text, int status)
{
    // Only async-signal-safe calls here: write(2) and _exit(2).
    size_t n = strlen(text);
    // A short write continues with the remaining bytes and EINTR retries; any other failure gives
    // up, so the exit is still reached.
    while (n) {
        ssize_t w = write(2, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        text += w;
        n -= (size_t)w;
    }
    _exit(status);
}

void ob_verror_msg(const char* fmt, va_list p, const char* strerr)
{
    char* msg = nullptr;
    int used = vasprintf(&msg, fmt ? fmt : "", p);
    if (used < 0)
        return;
    size_t applet_len = strlen(applet_name);
    size_t strerr_len = strerr ? strlen(strerr) : 0;
    // For "ls", "x" and "No" this is 2+2+1+4+2 = 11: ten characters of "ls: x: No\n" and one spare
    // byte, as sizeof counts the terminator.
    size_t len = applet_len + 2 + (size_t)used + (strerr ? 2 + strerr_len : 0) + sizeof(msg_eol);
    // Plain malloc with a silent return: ob_out_of_memory reports through this function, so dying
    // here could recurse.
    char* line = (char*)malloc(len);
    if (!line) {
        free(msg);
        return;
    }
    char* q = line;
    memcpy(q, applet_name, applet_len);
    q += applet_len;
    *q++ = ':';
    *q++ = ' ';
    memcpy(q, msg, (size_t)used);
    q += used;
    if (strerr) {
        // An empty message skips this separator, giving "name: error text".
        if (used) {
            *q++ = ':';
            *q++ = ' ';
        }
        memcpy(q, strerr, strerr_len);
        q += strerr_len;
    }
    memcpy(q, msg_eol, sizeof(msg_eol) - 1);
    q += sizeof(msg_eol) - 1;
    // Buffered output goes first, so it keeps its place ahead of the error when both streams share
    // a destination.
    ob_fflush_stdout();
    full_write(2, line, (size_t)(q - line));
    free(line);
    free(msg);
}

int ob_stdout_errno;

int ob_fflush_stdout()
{
    if (!ob_stdio_pending(stdout) || fflush(stdout) == 0)
        return 0;
    // Kept apart because later calls may overwrite errno; a successful flush does not clear it.
    ob_stdout_errno = errno;
    return EOF;
}

void ob_error_msg(const char* fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    ob_verror_msg(fmt, p, nullptr);
    va_end(p);
}

void ob_error_msg_and_die(const char* fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    ob_verror_msg(fmt, p, nullptr);
    va_end(p);
    xfunc_die();
}

// The system's text for the error number of the moment, or none for 0.
static const char* errno_text(int e)
{
    return e ? strerror(e) : nullptr;
}

void ob_perror_msg(const char* fmt, ...)
{
    // Taken before formatting, since allocation and flushing may change errno.
    const char* text = errno_text(errno);
    va_list p;
    va_start(p, fmt);
    ob_verror_msg(fmt, p, text);
    va_end(p);
}

void ob_perror_msg_and_die(const char* fmt, ...)
{
    const char* text = errno_text(errno);
    va_list p;
    va_start(p, fmt);
    ob_verror_msg(fmt, p, text);
    va_end(p);
    xfunc_die();
}

void ob_simple_perror_msg(const char* s)
{
    // Passing s as an argument keeps any "%" in it literal.
    ob_perror_msg("%s", s);
}

void ob_simple_perror_msg_and_die(const char* s)
{
    ob_perror_msg_and_die("%s", s);
}

void ob_perror_nomsg_and_die()
{
    // An empty format: the line is the name, ": " and the error text.
    ob_simple_perror_msg_and_die("");
}

void ob_herror_msg_and_die(const char* fmt, ...)
{
    // Resolver failures are reported in h_errno, not errno.
    const char* text = hstrerror(h_errno);
    va_list p;
    va_start(p, fmt);
    ob_verror_msg(fmt, p, text);
    va_end(p);
    xfunc_die();
}

void ob_info_msg(const char* fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    vprintf(fmt, p);
    va_end(p);
    fputs(msg_eol, stdout);
}
