// The control connection: the buffered line reader, the reply function, the
// text-file reply helper, the command loop and the dispatch.
#include "ferryd.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Takes command lines from descriptor 0 and sends the replies. Input gathers in s.ctl between
// start and end: fill adds bytes, control_getline takes one line and leaves later ones for the
// next call. command_loop logs each line and hands it to parsecmd, which checks the table, the
// configuration and the session state before it calls the handler. The handler's outcome travels
// back the same way, and anything but go_on ends the loop. Replies made with control_printf go to
// reply_fd and to the status log.
int reply_fd = 2; // the connection: replies are written to standard error

constexpr unsigned char TELNET_IAC = 255;

// Moves the unread bytes to the front to make room behind them. Pointers into the buffer are wrong
// afterwards.
void compact(control_input& in)
{
    if (in.start > 0) {
        memmove(in.buf, in.buf + in.start, in.end - in.start);
        in.end -= in.start;
        in.start = 0;
    }
}

// Waits for more input until DEADLINE and takes it in.  1: more input, 0:
// the end of input (or an error), -2: the deadline passed or the session
// must stop.
int fill(ferryd_session& s, long long deadline)
{
    control_input& in = s.ctl;
    compact(in);
    // With a full buffer nothing is read, yet the result is 1; control_getline notices that the
    // byte count has not grown.
    if (in.end == sizeof in.buf)
        return 1;
    for (;;) {
        int w = wait_fd(s, 0, POLLIN, deadline);
        if (w == 0) {
            // A stop reason that is already set is kept.
            if (s.stop == stop_reason::none && !s.admin_mode)
                s.stop = stop_reason::timeout;
            return -2;
        }
        if (w < 0)
            return s.stop != stop_reason::none ? -2 : 0;
        ssize_t n = read(0, in.buf + in.end, sizeof in.buf - in.end);
        if (n > 0) {
            in.end += static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            in.at_eof = true;
            return 0;
        }
        if (errno != EINTR && errno != EAGAIN)
            return 0;
    }
}

} // namespace

bool control_has_buffered_line(const ferryd_session& s)
{
    return memchr(s.ctl.buf + s.ctl.start, '\n', s.ctl.end - s.ctl.start) != nullptr;
}

bool control_line_ready(ferryd_session& s)
{
    if (control_has_buffered_line(s))
        return true;
    control_input& in = s.ctl;
    compact(in);
    // Without room the call would ask for 0 bytes and get 0 back, which would be taken for the end
    // of input.
    if (in.end < sizeof in.buf) {
        ssize_t n = recv(0, in.buf + in.end, sizeof in.buf - in.end, MSG_DONTWAIT);
        if (n > 0)
            in.end += static_cast<size_t>(n);
        if (n == 0)
            in.at_eof = true;
    }
    return control_has_buffered_line(s);
}

// Returns the length without the line end, -1 at the end of input, or -2 when fill reports a
// passed deadline or a stop. BUF needs MAX + 1 bytes, as an overlong line fills MAX characters and
// the terminator goes behind them.
int control_getline(ferryd_session& s, char* buf, size_t max, bool* overlong, long long deadline)
{
    control_input& in = s.ctl;
    *overlong = false;
    for (;;) {
        char* lf = static_cast<char*>(memchr(in.buf + in.start, '\n', in.end - in.start));
        size_t avail = in.end - in.start;
        if (lf) {
            // For "NOOP\r\n" len is 6 and keep becomes 4; start still moves on by all 6 bytes.
            size_t len = static_cast<size_t>(lf - (in.buf + in.start)) + 1; // LF included
            if (len <= max) {
                size_t keep = len - 1;
                if (keep > 0 && in.buf[in.start + keep - 1] == '\r')
                    keep--;
                memcpy(buf, in.buf + in.start, keep);
                buf[keep] = 0;
                in.start += len;
                return static_cast<int>(keep);
            }
        }
        if (lf || avail >= max) {
            // Keep the first MAX characters; the rest up to the line feed is dropped.
            memcpy(buf, in.buf + in.start, max);
            buf[max] = 0;
            *overlong = true;
            in.start += max;
            // The tail has to go, or the next call would return it as a command of its own.
            for (;;) {
                char* e = static_cast<char*>(memchr(in.buf + in.start, '\n', in.end - in.start));
                if (e) {
                    in.start = static_cast<size_t>(e - in.buf) + 1;
                    break;
                }
                in.start = in.end;
                int r = fill(s, deadline);
                if (r == -2)
                    return -2;
                if (r == 0)
                    break;
            }
            return static_cast<int>(max);
        }
        int r = in.at_eof ? 0 : fill(s, deadline);
        if (r == -2)
            return -2;
        if (r == 0 || in.end - in.start == avail) {
            // The unfinished line is handed out once; the next call finds the buffer empty and
            // returns -1.
            if (in.end > in.start) { // a last line without its line feed
                size_t len = in.end - in.start;
                memcpy(buf, in.buf + in.start, len);
                buf[len] = 0;
                in.start = in.end;
                return static_cast<int>(len);
            }
            return -1;
        }
    }
}

void control_set_reply_fd(int fd)
{
    reply_fd = fd;
}

void control_write_raw(const char* text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(reply_fd, text, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Other write errors drop the rest of the text without telling the caller.
            return;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void control_printf(int outcome, const char* fmt, ...)
{
    // vsnprintf stores at most 255 characters, so the carriage return and line feed fit even after
    // a reply that was cut.
    char buf[256 + 2];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, 256, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = strlen(buf);
    buf[len] = '\r';
    buf[len + 1] = '\n';
    control_write_raw(buf, len + 2);
    // The line end has overwritten the terminator, so it is put back before the text is used
    // again.
    buf[len] = 0;
    char copy[256];
    size_t j = 0;
    for (size_t i = 0; i < len; i++)
        if (buf[i] != '\r')
            copy[j++] = buf[i];
    copy[j] = 0;
    ferryd_statuslog(3, outcome, "%s", copy);
}

void print_file(int code, const char* path)
{
    if (!*path)
        return;
    int fd = cloexec_open(path, O_RDONLY);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        if (len > 0)
            line[len - 1] = 0;
        // Each line goes out in the "code-" form, so the caller still has to send the closing line
        // of the reply.
        control_printf(1, "%i-%s", code, line);
    }
    fclose(f);
}

size_t clean_line(char* line, size_t len)
{
    size_t w = 0;
    // Works in place, as w never runs ahead of r. The unsigned cast keeps bytes from 128 up, which
    // would be negative in a signed char, so UTF-8 names survive.
    for (size_t r = 0; r < len; r++)
        if (static_cast<unsigned char>(line[r]) >= 32)
            line[w++] = line[r];
    line[w] = 0;
    return w;
}

void strip_telnet(char* line)
{
    size_t n = 0;
    // Clients may send Telnet signals ahead of a command: 255 244 255 242 before ABOR gives n = 4.
    // The test of the second byte keeps the step from jumping over the terminator.
    while (static_cast<unsigned char>(line[n]) == TELNET_IAC && line[n + 1])
        n += 2;
    if (n)
        memmove(line, line + n, strlen(line + n) + 1);
}

namespace {

bool redacted_command(const ftp_command* c)
{
    // Compares handlers, so another name for the same command would be covered too.
    return c && (c->handler == command_pass || c->handler == command_admin_login);
}

// ABOR outside a transfer: there is nothing to abort, and the client hears so.
bool is_abor(const char* line)
{
    return str_ieq(line, "ABOR");
}

outcome control_timed_out(ferryd_session& s)
{
    ferrydutmp_end(s);
    ferryd_log("Kicked from the server due to control connection timeout.\n");
    control_printf(2, "421 Kicked from the server due to control connection timeout.");
    return outcome::end;
}

} // namespace

outcome command_loop(ferryd_session& s)
{
    char line[CMD_LINE_MAX + 1];
    for (;;) {
        session_reload(s);
        if (session_stopping(s))
            break;
        bool overlong;
        int n = control_getline(s, line, CMD_LINE_MAX, &overlong, s.control_deadline);
        // At the end of input nobody is left to answer; -2 leaves the loop instead, so that a
        // time-out gets its reply below.
        if (n == -1)
            return outcome::end;
        if (n < 0)
            break;
        arm_control_timeout(s);
        session_reload(s);
        // A NUL cannot be part of a command: the line is refused whole.
        bool has_nul = memchr(line, 0, static_cast<size_t>(n)) != nullptr;
        clean_line(line, static_cast<size_t>(n));
        strip_telnet(line);
        const ftp_command* c = find_command(line);
        // Passwords never reach the status log: the decision is taken on the
        // cleaned line with the same table match the dispatch uses.
        if (redacted_command(c))
            ferryd_statuslog(2, 0, "%s", c->name);
        else
            ferryd_statuslog(2, 0, "%s", line);
        // Refused only after logging. Running a shortened line could act on a different path from
        // the one sent.
        if (overlong || has_nul) {
            control_printf(2, "500 Unknown command: \"%s\"", redacted_command(c) ? c->name : line);
            continue;
        }
        // ABOR has no row in command_table, so parsecmd would answer it as unknown.
        if (is_abor(line)) {
            control_printf(1, "225 ABOR command successful.");
            continue;
        }
        outcome o = parsecmd(s, line);
        if (o != outcome::go_on)
            return o;
    }
    if (s.stop == stop_reason::timeout)
        return control_timed_out(s);
    return outcome::end;
}

outcome parsecmd(ferryd_session& s, char* line)
{
    clean_line(line, strlen(line));
    const ftp_command* c = find_command(line);
    if (!c) {
        control_printf(2, "500 Unknown command: \"%s\"", line);
        return outcome::go_on;
    }
    char key[64];
    snprintf(key, sizeof key, "ALLOWCOMMAND_%s", c->name);
    // Asked before the state test, so a disabled command gets 550 even before login. Without an
    // ALLOWCOMMAND_ setting the command is allowed.
    if (config_opt_no(key)) {
        control_printf(2, "550 The command '%s' is disabled.", c->name);
        return outcome::go_on;
    }
    char* arg = line + strlen(c->name);
    while (*arg == ' ' || *arg == '\t')
        arg++;
    if (s.state >= c->min_state)
        return c->handler(s, arg);
    // Reached only when the state is too low. A logged-in session meets this only with RNTO, the
    // one row that asks for state 3, hence the last reply.
    if (s.state == no_user)
        control_printf(2, "503 USER expected.");
    else if (s.state == user_named)
        control_printf(2, "503 PASS expected.");
    else
        control_printf(2, "503 RNFR before RNTO expected.");
    return outcome::go_on;
}
