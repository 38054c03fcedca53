// wget: download (and, with -s, upload) one file over HTTP or HTTPS for the
// gateway's management software, which reads the outcome from the exit
// status: 0, 241 no connection, 242 refused/out of range/too large/404/time-out,
// 243 other failures, 244 authentication failed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"
#include "transfer/http.h"
#include "transfer/http_upload.h"
#include "transfer/transfer.h"

// Fetches one file over HTTP or HTTPS, or hands the job to the upload code. The main function
// checks the options, resolves the host and starts the watchdog before any connection is made. A
// download sends its request through a callback, then reads the body either chunk by chunk or as
// one run of bytes. Both ways pass each block to a sink that tracks the body offset and writes
// only the wanted range. Most failures end the process on the spot, with the status held in
// xfunc_error_retval.
OB_USAGE("wget",
    "-g|-s -l LOCAL [-r PATH] [-P PORT] [-u USER] [-p PASS] [-B ADDR]\n"
    "\t[-A HOST] [-D HOST] [-b START] [-e LEN] [-m MAX] [-c] [-a TLS] [-v] [-z X] HOST\n"
    "\n"
    "Download or upload a file over HTTP or HTTPS\n"
    "\n"
    "Options:\n"
    "\t-g\tDownload\n"
    "\t-s\tUpload\n"
    "\t-l\tLocal file\n"
    "\t-r\tRemote path (default /)\n"
    "\t-P\tPort (default 80, 443 with TLS)\n"
    "\t-u, -p\tUser name and password\n"
    "\t-B\tLocal address to connect from\n"
    "\t-A\tHost to connect to\n"
    "\t-D\tHost header value\n"
    "\t-b, -e\tRange start and length\n"
    "\t-m\tMaximum size\n"
    "\t-c\tWrite a gzip file\n"
    "\t-a\tTLS mode (above 0: HTTPS)\n"
    "\t-v, -z\tAccepted, no effect")

namespace {

// Order matters twice: each OPT_ bit is the letter's position in this string, and the pointers
// passed to getopt32 follow the letters that take a value. A new letter in the middle shifts both.
constexpr char wget_options[] = "gsvu:p:r:l:P:B:A:b:e:m:ca:z:D:";
enum : uint32_t {
    OPT_g = 1 << 0,
    OPT_s = 1 << 1,
    OPT_v = 1 << 2,
    OPT_u = 1 << 3,
    OPT_p = 1 << 4,
    OPT_r = 1 << 5,
    OPT_l = 1 << 6,
    OPT_P = 1 << 7,
    OPT_B = 1 << 8,
    OPT_A = 1 << 9,
    OPT_b = 1 << 10,
    OPT_e = 1 << 11,
    OPT_m = 1 << 12,
    OPT_c = 1 << 13,
    OPT_a = 1 << 14,
    OPT_z = 1 << 15,
    OPT_D = 1 << 16,
};

constexpr size_t BODY_BLOCK = 256 * 1024;

// Where the body's bytes go: the writing rule over body offsets.
struct body_sink {
    int fd;
    int64_t offset; // body offset of the next byte
    int64_t start; // S
    int64_t end; // E (-1: everything)
    bool whole; // E is -1 or the status is 206
    int64_t received;
    bool done; // offset E written
};

// Applies the writing rule to one block; true once offset E was written.
bool sink_block(body_sink* s, const char* p, size_t n)
{
    transfer_settings& t = xfer();
    s->received += static_cast<int64_t>(n);
    // Counts everything received, including bytes the range then skips, and is tested before the
    // block is written.
    if (t.max_size >= 1 && s->received > t.max_size) {
        xfunc_error_retval = XFER_REFUSED;
        ob_error_msg_and_die("file too large");
    }
    int64_t first = s->offset;
    s->offset += static_cast<int64_t>(n);
    // A 206 body is already just the requested part, so it is written unfiltered. Returning false
    // keeps the reader going until the body ends.
    if (s->whole) {
        xfer_write_output(s->fd, p, n);
        progress_update(s->received);
        return false;
    }
    // Cuts the block down to the wanted offsets. For start 100 and end 149, a first block of 1024
    // bytes gives from 100 and to 150, so 50 bytes are written. A block wholly before the start
    // gives to no greater than from, and nothing is written.
    int64_t from = first < s->start ? s->start : first;
    int64_t to = s->offset; // exclusive
    if (s->end > 0 && to > s->end + 1)
        to = s->end + 1;
    if (to > from)
        xfer_write_output(s->fd, p + (from - first), static_cast<size_t>(to - from));
    progress_update(s->received);
    if (s->end > 0 && s->offset > s->end) {
        s->done = true;
        return true;
    }
    return false;
}

// Reads REMAIN bytes (or to the end of the stream when REMAIN is -1).
// Returns false when the writing rule is done.
bool read_body(http_conn* c, body_sink* s, int64_t remain, char* block, bool tls_quirk)
{
    // A remain of -1 never reaches zero, so such a body ends only when the stream does.
    while (remain != 0) {
        size_t want = BODY_BLOCK;
        if (remain > 0 && remain < (int64_t)want)
            want = static_cast<size_t>(remain);
        transfer_timer(XFER_IO_SECS);
        bool buffered;
        ssize_t n = http_read_body(c, block, want, &buffered);
        transfer_timer(XFER_TIMER_OFF);
        if (n == 0) {
            // With a known length an early end means a truncated body; without one it is the
            // normal end.
            if (remain > 0)
                ob_error_msg_and_die("%s", ob_msg_read_error);
            return true;
        }
        if (remain > 0)
            remain -= n;
        if (sink_block(s, block, static_cast<size_t>(n))) {
            if (tls_quirk && buffered) {
                // The range ended inside the bytes that came with the head.
                xfer_close_output(s->fd);
                // The die helper exits with this value, so the run ends here as a success. The
                // output has to be closed first because the call does not return.
                xfunc_error_retval = 0;
                ob_error_msg_and_die("ok");
            }
            return false;
        }
    }
    return true;
}

void read_chunked(http_conn* c, body_sink* s, char* block)
{
    char line[HTTP_LINE_MAX];
    int64_t budget = xfer().max_size;
    for (;;) {
        size_t len;
        transfer_timer(XFER_IO_SECS);
        bool got = http_read_line(c, line, &len);
        transfer_timer(XFER_TIMER_OFF);
        if (!got)
            ob_error_msg_and_die("%s", ob_msg_read_error);
        // A length mismatch means the line holds a NUL byte, and it is treated as a bad size
        // instead of being parsed up to that byte.
        int64_t size = strlen(line) == len ? http_parse_chunk_size(line) : -1;
        if (size < 0) {
            // Cut at the first control character, so that text from the server cannot send any to
            // the terminal or log.
            line[peer_text_len(line)] = '\0';
            ob_error_msg_and_die("bad chunk size: %s", line);
        }
        // The announced size is charged before the chunk's data is read. With a maximum of 1000,
        // chunks of 600 and 500 leave 400 and then -100, so the second is refused before any of it
        // is written.
        if (budget >= 1) {
            budget -= size;
            if (budget < 0) {
                xfunc_error_retval = XFER_REFUSED;
                ob_error_msg_and_die("file too large");
            }
        }
        // The zero-sized chunk ends the body. Any trailer lines stay unread, as the connection is
        // not used again.
        if (size == 0)
            return;
        if (!read_body(c, s, size, block, false))
            return;
        transfer_timer(XFER_IO_SECS);
        got = http_read_line(c, line, &len);
        transfer_timer(XFER_TIMER_OFF);
        if (!got)
            ob_error_msg_and_die("%s", ob_msg_read_error);
        // Each chunk's data must be followed by a bare line end; anything else means the sizes and
        // the data are out of step.
        if (len == 0 || strspn(line, "\r\n") != len) {
            line[peer_text_len(line)] = '\0';
            ob_error_msg_and_die("bad chunk size: %s", line);
        }
    }
}

void send_get(http_conn* c, const http_target* t, const char* auth, void*)
{
    const transfer_settings& x = xfer();
    strbuf req;
    req.appendf("GET %s HTTP/1.1\r\n", t->path);
    http_append_host(&req, t);
    if (auth)
        req.appendf("Authorization: %s\r\n", auth);
    // Start 100 with length 50 sends bytes=100-149, length 50 alone sends bytes=-50 (the last 50
    // bytes), and start 100 alone sends bytes=100-.
    if (x.range_len)
        req.appendf("Range: bytes=%s-%lld\r\n", x.range_start ? x.range_start : "",
            (long long)x.end_offset);
    else if (x.range_start)
        req.appendf("Range: bytes=%s-\r\n", x.range_start);
    req.append("Connection: close\r\n\r\n");
    http_send(c, req.s, req.len);
    req.release();
}

[[noreturn]] void download(http_target* t, sized_sockaddr* sa)
{
    http_response r;
    http_conn* c = http_request(t, &sa, HTTP_GET, xfer().end_offset >= 0, &r, send_get, nullptr);
    transfer_timer(XFER_TIMER_OFF);
    const transfer_settings& x = xfer();
    body_sink s {};
    s.start = x.range_start ? xfer_decimal_arg(x.range_start) : 0;
    s.end = x.end_offset;
    // If a range was asked for but the status is not 206, the body is taken as the complete file
    // and the sink cuts the range out itself.
    s.whole = s.end == -1 || r.status == 206;
    if (!s.whole && x.range_len && !x.range_start) {
        // A suffix range answered whole: the last L bytes of a known length.
        if (!r.length_known || r.chunked) {
            xfunc_error_retval = XFER_REFUSED;
            ob_error_msg_and_die("server ignored the range");
        }
        int64_t l = x.end_offset;
        // For the last 500 of 2000 bytes this gives 1500 to 1999. A body of 300 bytes is shorter
        // than the suffix and is taken from 0 to 299.
        s.start = r.length > l ? r.length - l : 0;
        s.end = r.length - 1;
        if (s.end < s.start) // an empty body: nothing to write
            s.whole = true;
    }
    // Opened only after the request has returned, so a run that ends inside it leaves an existing
    // local file untouched.
    s.fd = xfer_open_output(t->local, "open zip file");
    progress_start(r.length_known && !r.chunked ? r.length : -1);
    char* block = static_cast<char*>(xmalloc(BODY_BLOCK));
    bool tls = c->ssl != nullptr;
    if (r.chunked) {
        if (tls)
            ob_error_msg_and_die("https not supported");
        read_chunked(c, &s, block);
    } else {
        read_body(c, &s, r.length_known ? r.length : -1, block, tls);
    }
    if (!s.whole && s.end > 0 && !s.done)
        ob_error_msg_and_die("%s", ob_msg_read_error); // the range end never came
    xfer_close_output(s.fd);
    exit(0);
}

// An IPv6 literal goes into the Host header in brackets.
char* host_text(const char* host)
{
    // A colon is taken as the sign of an IPv6 literal. The result is a new string either way.
    return strchr(host, ':') ? xasprintf("[%s]", host) : xstrdup(host);
}

} // namespace

int wget_main(int, char** argv)
{
    // The default for every fatal exit from here on; places with a more specific outcome set their
    // own status first.
    xfunc_error_retval = XFER_FAILED;
    // Writing to a connection the peer has closed then fails with an error instead of killing the
    // process, so the caller still gets one of the documented statuses.
    signal(SIGPIPE, SIG_IGN);
    transfer_settings_init();
    char *user = nullptr, *pass = nullptr, *path = nullptr, *local = nullptr, *port = nullptr,
         *bind = nullptr, *conn_host = nullptr, *bstart = nullptr, *elen = nullptr, *max = nullptr,
         *amode = nullptr, *zval = nullptr, *dhost = nullptr;
    opt_complementary = "=1";
    uint32_t opts = getopt32(argv, wget_options, &user, &pass, &path, &local, &port, &bind,
        &conn_host, &bstart, &elen, &max, &amode, &zval, &dhost);
    if (!(opts & (OPT_g | OPT_s)) || !local)
        ob_show_usage();
    const char* host = argv[optind];
    // Checked before any of them goes into a request or a lookup. Options that were not given are
    // null and pass.
    for (const char* v : std::initializer_list<const char*> {
             user, pass, path, dhost, bstart, elen, max, host, conn_host, bind})
        reject_ctl_arg(v);
    transfer_settings_from_options(bstart, elen, max, bind, (opts & OPT_c) != 0);
    int tls_mode = amode ? atoi(amode) : -1;

    http_target t {};
    t.name = xstrdup(host);
    t.host = host_text(host);
    t.path = xstrdup(path ? path : "/");
    t.user = user ? xstrdup(user) : nullptr;
    t.password = pass ? xstrdup(pass) : nullptr;
    // Must come after the copy above, because pass points into the argument vector that is being
    // overwritten.
    scrub_arg(pass);
    t.local = local;
    t.tls = tls_mode > 0;
    t.port = ob_lookup_port(port, "tcp", t.tls ? 443 : 80);
    t.host_override = dhost;

    // -A changes only the address connected to; the target's name and host text still come from
    // the argument.
    const char* target_host = conn_host ? conn_host : host;
    char ip[64];
    int is6 = 0;
    if (!ZPL_TransHostname2IP(target_host, ip, sizeof ip, &is6)) {
        printf("Please check your Http URL %s! \n", target_host);
        fflush(stdout);
        return XFER_NO_CONNECTION;
    }
    printf("The IP is [%s]\n", ip);
    fflush(stdout);
    sized_sockaddr* sa = xhost2sockaddr(ip, t.port);

    transfer_timer(XFER_TIMER_OFF);
    // Started only after the lookup, so the name resolution above is not covered by the watchdog.
    zpl_setup_alarm();
    // Upload wins when both -g and -s are given.
    if (opts & OPT_s) {
        http_upload(&t, sa);
        return 0;
    }
    download(&t, sa);
}
