// Helpers shared by wget, ftpget and ftpput.
#include "transfer/transfer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "diag/dns.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"

namespace {

// The watchdog's whole message, made before the tick can fire.
char timeout_line[96];

} // namespace

// The record sits in the shared scratch buffer, so old bytes are cleared first. Zero is not
// neutral for two fields, which is why they get -1 afterwards: a timer of 0 ends the run on the
// next tick, and an end_offset of 0 means a range open at the end. Call this before anything arms
// the timer or stores an option.
void transfer_settings_init()
{
    transfer_settings& t = xfer();
    memset(&t, 0, sizeof t);
    t.timer = XFER_TIMER_OFF;
    t.end_offset = -1;
    t.max_size = -1;
}

void transfer_set_range(const char* start, const char* len)
{
    transfer_settings& t = xfer();
    t.range_start = start;
    t.range_len = len;
    if (len) {
        int64_t l = xfer_decimal_arg(len);
        // The end is inclusive: start 100 with length 50 gives 149. Without a start, the field
        // holds the length itself, which the GET request sends as a suffix range for the last
        // bytes.
        t.end_offset = start ? xfer_decimal_arg(start) + l - 1 : l;
    } else if (start) {
        t.end_offset = 0;
    }
}

void transfer_settings_from_options(
    const char* start, const char* len, const char* max, const char* bind, bool gzip)
{
    if (len && xfer_decimal_arg(len) < 1)
        ob_show_usage();
    // Called only for its check. transfer_set_range parses the start only when a length is given
    // too, so a bad start on its own would otherwise pass.
    if (start)
        xfer_decimal_arg(start);
    transfer_set_range(start, len);
    transfer_settings& t = xfer();
    if (max)
        t.max_size = xfer_decimal_arg(max);
    t.bind_addr = bind;
    t.gzip = gzip;
}

// Runs in signal context, so errno is put back for the code it interrupted. A negative timer is
// left alone while the ticking goes on, so arming the watchdog later takes only a store to the
// timer.
void transfer_tick(int)
{
    int saved = errno;
    transfer_settings& t = xfer();
    int left = t.timer;
    if (left > 0) {
        t.timer = left - 1;
    } else if (left == 0) {
        xfunc_die_from_signal(timeout_line, XFER_REFUSED);
    }
    alarm(1);
    errno = saved;
}

void zpl_setup_alarm()
{
    // The text is formatted here because snprintf must not be called from a signal handler; the
    // tick only hands over the finished line.
    snprintf(timeout_line, sizeof timeout_line, "%s: Transfer timeout!\n%s", applet_name, msg_eol);
    struct sigaction sa { };
    sa.sa_handler = transfer_tick;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(1);
}

int ZPL_TransHostname2IP(const char* host, char* out, size_t size, int* is_ipv6)
{
    memset(out, 0, size);
    if (!host || size == 0)
        return 0;
    in6_addr a6;
    in_addr a4;
    // Literals are tried first, so they cost no DNS query and are copied as given. The family flag
    // is written only on success.
    if (inet_pton(AF_INET6, host, &a6) == 1) {
        snprintf(out, size, "%s", host);
        *is_ipv6 = 1;
        return 1;
    }
    if (inet_pton(AF_INET, host, &a4) == 1) {
        snprintf(out, size, "%s", host);
        *is_ipv6 = 0;
        return 1;
    }
    // AAAA is asked before A, so a name that has both yields its IPv6 address.
    if (hostent* h = ZPL_GPL_Gethostbyname(host, AF_INET6, nullptr); h && h->h_addr_list[0]) {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, h->h_addr_list[0], text, sizeof text)) {
            snprintf(out, size < 46 ? size : 46, "%s", text);
            *is_ipv6 = 1;
            return 1;
        }
    }
    if (hostent* h = ZPL_GPL_Gethostbyname(host, AF_INET, nullptr); h && h->h_addr_list[0]) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text)) {
            snprintf(out, size < 16 ? size : 16, "%s", text);
            *is_ipv6 = 0;
            return 1;
        }
    }
    return 0;
}

int xbind_connect(const sized_sockaddr* sa, const char* bind_addr)
{
    // One countdown covers both binding and connecting. It must be switched off afterwards, or it
    // would run out during later work that is not waiting on the network.
    transfer_timer(XFER_CONNECT_SECS);
    int fd;
    if (bind_addr && bind_addr[0]) {
        fd = create_and_bind_stream_or_die(bind_addr, 0);
        xconnect(fd, &sa->u.sa, sa->len);
    } else {
        fd = xconnect_stream(sa);
    }
    transfer_timer(XFER_TIMER_OFF);
    return fd;
}

int zpl_zip_write(void* gz, int fd, const void* buf, size_t len)
{
    if (len == 0)
        return 0;
    // An open gzip handle wins over the descriptor, so callers can pass both without knowing which
    // output is in use. The length has to fit an int, because gzwrite reports its count as one.
    if (gz) {
        if (gzwrite(static_cast<gzFile>(gz), buf, static_cast<unsigned>(len)) != (int)len)
            ob_error_msg_and_die("zip write");
    } else if (full_write(fd, buf, len) != (ssize_t)len) {
        ob_perror_msg_and_die("%s", ob_msg_write_error);
    }
    return static_cast<int>(len);
}

namespace {

// The copy loop of the helpers: GZ set writes through zlib; LIMIT of 1 or
// more ends the run with "File too big" once more bytes than that came.
int64_t copy_blocks(int src, int dst, void* gz, int64_t size, int64_t limit = -1)
{
    if (src < 0)
        return -1;
    // Static storage keeps 128 KiB off the stack, but it also means two copies cannot run at the
    // same time.
    static char block[XFER_COPY_BLOCK];
    int64_t total = 0;
    for (;;) {
        size_t want = sizeof block;
        // Never asks for more than is still due, so bytes after the wanted part stay unread in the
        // source. With full reads, a size of 300000 is fetched as 131072, 131072 and 37856.
        if (size > 0 && size - total < (int64_t)want)
            want = static_cast<size_t>(size - total);
        // The timer is armed afresh around each blocking step, so a long transfer may take any
        // time while a single stalled read or write ends the run.
        transfer_timer(XFER_IO_SECS);
        ssize_t n = safe_read(src, block, want);
        transfer_timer(XFER_TIMER_OFF);
        if (n < 0) {
            ob_perror_msg("%s", ob_msg_read_error);
            return -1;
        }
        if (n == 0)
            break;
        // Checked before the block is written, so the output never exceeds the limit. With a limit
        // of 1000 and 900 bytes copied, a read of 200 ends the run, while a read of 100 still
        // passes.
        if (limit >= 1 && total + n > limit) {
            xfunc_error_retval = XFER_REFUSED;
            ob_error_msg_and_die("File too big\n");
        }
        if (gz) {
            zpl_zip_write(gz, -1, block, static_cast<size_t>(n));
        } else if (dst >= 0) {
            transfer_timer(XFER_IO_SECS);
            ssize_t w = full_write(dst, block, static_cast<size_t>(n));
            transfer_timer(XFER_TIMER_OFF);
            if (w != n) {
                ob_perror_msg("%s", ob_msg_write_error);
                return -1;
            }
        }
        total += n;
        progress_update(total);
        if (size > 0 && total >= size)
            break;
    }
    // A source that ends early gives a total below size, not -1; callers that need every byte must
    // compare.
    return total;
}

} // namespace

int64_t zpl_copy_fd_with_timeout(int src, int dst, int64_t size)
{
    return copy_blocks(src, dst, nullptr, size);
}

int64_t zpl_copy_to_zipfile(int src, void* gz, int64_t size)
{
    if (!gz)
        return -1;
    return copy_blocks(src, -1, gz, size < 0 ? 0 : size);
}

int64_t xfer_copy_exact(int src, int dst, int64_t size)
{
    int64_t n = copy_blocks(src, dst, nullptr, size);
    // The copy loop has already printed its message, so this exits without a second one.
    if (n < 0)
        xfunc_die();
    if (n < size)
        ob_error_msg_and_die("%s", ob_msg_read_error);
    return n;
}

int64_t xfer_receive(int src, int dst, int64_t size, int64_t limit)
{
    return copy_blocks(src, dst, xfer().gz, size, limit);
}

int xfer_open_output(const char* path, const char* gz_fail_msg)
{
    if (xfer().gzip) {
        gzFile gz = gzopen(path, "wb9");
        if (!gz)
            ob_error_msg_and_die("%s", gz_fail_msg);
        xfer().gz = gz;
        return -1;
    }
    return xopen_mode(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

void xfer_write_output(int fd, const void* buf, size_t len)
{
    zpl_zip_write(xfer().gz, fd, buf, len);
}

void xfer_close_output(int fd)
{
    progress_end();
    if (void* gz = xfer().gz) {
        // Cleared before closing because gzclose releases the handle even when it fails; nothing
        // may use it after that.
        xfer().gz = nullptr;
        if (gzclose(static_cast<gzFile>(gz)) != Z_OK) {
            xfunc_error_retval = XFER_FAILED;
            ob_error_msg_and_die("%s", ob_msg_write_error);
        }
        return;
    }
    // close can report a write error that earlier writes did not, so its result decides whether
    // the download counts as stored.
    if (fd >= 0 && close(fd) < 0) {
        xfunc_error_retval = XFER_FAILED;
        ob_perror_msg_and_die("%s", ob_msg_write_error);
    }
}

void reject_ctl_arg(const char* value)
{
    if (!value)
        return;
    for (const unsigned char* p = (const unsigned char*)value; *p; p++)
        if (*p < 32 || *p == 127)
            ob_show_usage();
}

int64_t xfer_decimal_arg(const char* value)
{
    if (!value || !*value)
        ob_show_usage();
    int64_t v = 0;
    for (const char* p = value; *p; p++) {
        // The bound is tested before multiplying, so v * 10 + 9 cannot overflow. The largest
        // accepted value is 9223372036854775799, slightly below INT64_MAX. Signs and blanks are
        // refused as non-digits.
        if (*p < '0' || *p > '9' || v > (INT64_MAX - 9) / 10)
            ob_show_usage();
        v = v * 10 + (*p - '0');
    }
    return v;
}

void scrub_arg(char* value)
{
    // The text is overwritten in place, so a caller that still needs the secret must copy it
    // first.
    if (value)
        memset(value, 'x', strlen(value));
}

int peer_text_len(const char* text)
{
    int n = 0;
    // The cast matters where char is signed: bytes from 128 up would compare as negative and cut
    // UTF-8 text short.
    while (text[n] && (unsigned char)text[n] >= 32 && text[n] != 127)
        n++;
    return n;
}

// ------------------------------------------------------------ the progress line

namespace {

struct progress_state {
    bool on;
    bool drawn;
    int64_t expected;
    uint64_t started_us;
    uint64_t last_us;
};
progress_state progress;

void progress_draw(int64_t done, uint64_t now)
{
    char line[96];
    double secs = double(now - progress.started_us) / 1e6;
    double rate = secs > 0 ? double(done) / secs / 1024.0 : 0.0;
    int n;
    if (progress.expected > 0) {
        // With 500 of 2000 bytes done this gives 25. The value is capped at 100 when printed,
        // since more than the expected size may arrive.
        int pct = int(done * 100 / progress.expected);
        n = snprintf(line, sizeof line, "\r%s: %lld bytes %3d%% %.0f KiB/s\033[K", applet_name,
            (long long)done, pct > 100 ? 100 : pct, rate);
    } else {
        n = snprintf(line, sizeof line, "\r%s: %lld bytes %.0f KiB/s\033[K", applet_name,
            (long long)done, rate);
    }
    // snprintf returns the length the full text would have had, so the count is held to the 95
    // characters that fit in the buffer.
    if (n > 0)
        full_write(2, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    progress.drawn = true;
}

} // namespace

void progress_start(int64_t expected)
{
    progress.on = isatty(2);
    progress.drawn = false;
    progress.expected = expected;
    // Counting the last drawing from the start means nothing appears for the first quarter second,
    // so short transfers stay silent.
    progress.started_us = progress.last_us = monotonic_us();
}

void progress_update(int64_t done)
{
    if (!progress.on)
        return;
    uint64_t now = monotonic_us();
    if (now - progress.last_us < 250000)
        return;
    progress.last_us = now;
    progress_draw(done, now);
}

void progress_end()
{
    // Erases the line only if one was drawn, so that later messages start on a clean line.
    if (progress.on && progress.drawn)
        full_write(2, "\r\033[K", 4);
    progress.on = false;
}

// ------------------------------------------------------------ growable text

void strbuf::append(const char* text, size_t n)
{
    // The extra byte is for the terminating NUL. Capacity doubles from 256: adding 600 bytes to an
    // empty text needs 601 and allocates 1024. The added text must not point into this same
    // buffer, which xrealloc may move.
    if (len + n + 1 > cap) {
        size_t want = cap ? cap * 2 : 256;
        while (want < len + n + 1)
            want *= 2;
        s = static_cast<char*>(xrealloc(s, want));
        cap = want;
    }
    memcpy(s + len, text, n);
    len += n;
    s[len] = '\0';
}

void strbuf::append(const char* text)
{
    append(text, strlen(text));
}

void strbuf::appendf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* t = nullptr;
    int n = vasprintf(&t, fmt, ap);
    va_end(ap);
    if (n < 0)
        ob_out_of_memory();
    append(t, static_cast<size_t>(n));
    free(t);
}

void strbuf::release()
{
    free(s);
    s = nullptr;
    len = cap = 0;
}
