// The control connection: the buffered line reader, the reply function, the
// text-file reply helper, the command loop and the dispatch.
#include "ferryd.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Commands are read from fd 0 through this one buffer, so the transfer loops
// can ask whether a line is already waiting before they poll the descriptor.
char rbuf[4096];
size_t rstart = 0, rend = 0;
bool at_eof = false;

// Fills the buffer; returns false at the end of input or on an error.
bool fill()
{
    if (rstart > 0) {
        memmove(rbuf, rbuf + rstart, rend - rstart);
        rend -= rstart;
        rstart = 0;
    }
    if (rend == sizeof rbuf)
        return true;
    for (;;) {
        ssize_t n = read(0, rbuf + rend, sizeof rbuf - rend);
        if (n > 0) {
            rend += static_cast<size_t>(n);
            return true;
        }
        if (n == 0) {
            at_eof = true;
            return false;
        }
        if (errno != EINTR)
            return false;
        handle_pending_signals();
    }
}

} // namespace

bool control_has_buffered_line()
{
    return memchr(rbuf + rstart, '\n', rend - rstart) != nullptr;
}

bool control_line_ready()
{
    if (control_has_buffered_line())
        return true;
    if (rstart > 0) {
        memmove(rbuf, rbuf + rstart, rend - rstart);
        rend -= rstart;
        rstart = 0;
    }
    if (rend < sizeof rbuf) {
        ssize_t n = recv(0, rbuf + rend, sizeof rbuf - rend, MSG_DONTWAIT);
        if (n > 0)
            rend += static_cast<size_t>(n);
        if (n == 0)
            at_eof = true;
    }
    return control_has_buffered_line();
}
bool control_has_buffered_data()
{
    return rend > rstart;
}
bool control_at_eof()
{
    return at_eof;
}

int control_getline(char* buf, size_t max, bool* overlong)
{
    *overlong = false;
    for (;;) {
        char* lf = static_cast<char*>(memchr(rbuf + rstart, '\n', rend - rstart));
        size_t avail = rend - rstart;
        if (lf) {
            size_t len = static_cast<size_t>(lf - (rbuf + rstart)) + 1; // LF included
            if (len <= max) {
                size_t keep = len - 1;
                if (keep > 0 && rbuf[rstart + keep - 1] == '\r')
                    keep--;
                memcpy(buf, rbuf + rstart, keep);
                buf[keep] = 0;
                rstart += len;
                return static_cast<int>(keep);
            }
        }
        if (lf || avail >= max) {
            // Keep the first MAX characters; the rest up to the line feed is dropped.
            memcpy(buf, rbuf + rstart, max);
            buf[max] = 0;
            *overlong = true;
            rstart += max;
            for (;;) {
                char* e = static_cast<char*>(memchr(rbuf + rstart, '\n', rend - rstart));
                if (e) {
                    rstart = static_cast<size_t>(e - rbuf) + 1;
                    break;
                }
                rstart = rend;
                if (!fill())
                    break;
            }
            return static_cast<int>(max);
        }
        if (!fill() || rend - rstart == avail) {
            if (rend > rstart) { // a last line without its line feed
                size_t len = rend - rstart;
                memcpy(buf, rbuf + rstart, len);
                buf[len] = 0;
                rstart = rend;
                return static_cast<int>(len);
            }
            return -1;
        }
    }
}

int control_fd = 2;

void control_write_raw(const char* text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(control_fd, text, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void control_printf(int outcome, const char* fmt, ...)
{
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
        control_printf(1, "%i-%s", code, line);
    }
    fclose(f);
}

void clean_line(char* line)
{
    char* w = line;
    for (char* r = line; *r; r++)
        if (static_cast<unsigned char>(*r) >= 32)
            *w++ = *r;
    *w = 0;
}

namespace {

bool redacted_command(const ftp_command* c)
{
    return c && (c->handler == command_pass || c->handler == command_admin_login);
}

void maybe_reload()
{
    if (!sig_hup)
        return;
    sig_hup = 0;
    ferryd_log("Caught HUP signal. Re-reading config file.\n");
    Reread_Config_File();
}

} // namespace

void command_loop()
{
    char line[CMD_LINE_MAX + 1];
    for (;;) {
        maybe_reload();
        bool overlong;
        int n = control_getline(line, CMD_LINE_MAX, &overlong);
        if (n < 0)
            break;
        arm_control_timeout();
        maybe_reload();
        clean_line(line);
        const ftp_command* c = find_command(line);
        // Passwords never reach the status log: the decision is taken on the
        // cleaned line with the same table match the dispatch uses.
        if (redacted_command(c))
            ferryd_statuslog(2, 0, "%s", c->name);
        else
            ferryd_statuslog(2, 0, "%s", line);
        if (overlong) {
            control_printf(2, "500 Unknown command: \"%s\"", redacted_command(c) ? c->name : line);
            continue;
        }
        parsecmd(line);
    }
}

int parsecmd(char* line)
{
    clean_line(line);
    const ftp_command* c = find_command(line);
    if (!c) {
        control_printf(2, "500 Unknown command: \"%s\"", line);
        return 0;
    }
    char key[64];
    snprintf(key, sizeof key, "ALLOWCOMMAND_%s", c->name);
    if (config_opt_no(key)) {
        control_printf(2, "550 The command '%s' is disabled.", c->name);
        return 1;
    }
    char* arg = line + strlen(c->name);
    while (*arg == ' ' || *arg == '\t')
        arg++;
    if (state >= c->min_state) {
        c->handler(arg);
        return 0;
    }
    if (state == no_user)
        control_printf(2, "503 USER expected.");
    else if (state == user_named)
        control_printf(2, "503 PASS expected.");
    else
        control_printf(2, "503 RNFR before RNTO expected.");
    return 1;
}
