// HTTP response parsing, the connection and its line buffer, and the response
// head reader shared by wget's download and upload.
#include "transfer/http.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "ob_messages.h"
#include "ob_xfuncs.h"
#include "transfer/http_auth.h"
#include "transfer/tls.h"

// ------------------------------------------------------------------ parsers

int http_status_of(const char* line)
{
    const char* p = line;
    while (*p && *p != ' ' && *p != '\t')
        p++;
    while (*p == ' ' || *p == '\t')
        p++;
    int v = 0;
    // Up to four digits are read so that "2000" yields 2000 rather than passing for 200. A line
    // without digits yields 0, which http_read_head skips like a 100.
    for (int i = 0; i < 4 && *p >= '0' && *p <= '9'; i++, p++)
        v = v * 10 + (*p - '0');
    return v;
}

// Returns 1 for a header, 0 for the blank line that ends the head and -1 for a malformed line. It
// edits line in place, and name and value point into it, so both are valid only until the buffer
// is reused.
int http_parse_header(char* line, char** name, char** value)
{
    char* p = line;
    while (*p == '\r')
        p++;
    if (*p == '\n' || *p == '\0')
        return 0;
    *name = line;
    // The name is lower-cased so that http_read_head can compare it with strcmp. The terminating
    // NUL is not an allowed character, so a line without a colon stops there with -1.
    for (p = line; *p != ':'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'A' && c <= 'Z')
            *p = static_cast<char>(c + 32);
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return -1;
    }
    if (p == line)
        return -1;
    *p++ = '\0';
    // "Content-Length: 42" becomes the name "content-length" and the value "42".
    while (*p == ' ' || *p == '\t')
        p++;
    *value = p;
    p[strcspn(p, "\r\n")] = '\0';
    return 1;
}

int64_t http_parse_chunk_size(const char* line)
{
    int64_t v = 0;
    const char* p = line;
    for (; *p; p++) {
        int d;
        // Setting bit 32 folds A-F onto a-f, so "1A" gives 1 * 16 + 10 = 26.
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if ((*p | 32) >= 'a' && (*p | 32) <= 'f')
            d = (*p | 32) - 'a' + 10;
        else
            break;
        // Up to INT64_MAX >> 4, one more hex digit still fits: the shift leaves exactly four bits
        // free.
        if (v > (INT64_MAX >> 4))
            return -1;
        v = v * 16 + d;
    }
    if (p == line)
        return -1;
    while (*p == ' ' || *p == '\t')
        p++;
    // A chunk extension after ";" is ignored; other text after the number makes the line invalid.
    if (*p == ';')
        p += strcspn(p, "\r\n");
    while (*p == '\r' || *p == '\n')
        p++;
    return *p ? -1 : v;
}

int64_t http_parse_length(const char* value)
{
    const char* p = value;
    if (*p < '0' || *p > '9')
        return -1;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // The bound assumes a last digit of 9, so lengths within a few of INT64_MAX are turned
        // down as well.
        if (v > (INT64_MAX - 9) / 10)
            return -1;
        v = v * 10 + (*p - '0');
    }
    while (*p == ' ' || *p == '\t')
        p++;
    // Anything but blanks after the number is an error, so a list such as "12, 12" gives -1.
    return *p ? -1 : v;
}

namespace {

// "/" + REST up to its fragment (origin form).
char* origin_path(const char* rest, size_t n)
{
    // The fragment is meant for the client and is not sent. The two extra bytes allocated below
    // hold the leading slash and the NUL.
    size_t keep = strcspn(rest, "#");
    if (keep > n)
        keep = n;
    char* p = static_cast<char*>(xmalloc(keep + 2));
    p[0] = '/';
    memcpy(p + 1, rest, keep);
    p[keep + 1] = '\0';
    return p;
}

bool parse_port(const char* s, size_t n, int* port)
{
    // Five digits at most keep v below 100000, so it cannot overflow before the range check. *port
    // is written only on success, which lets callers preset a default.
    if (n == 0 || n > 5)
        return false;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    if (v < 1 || v > 65535)
        return false;
    *port = v;
    return true;
}

} // namespace

// Returns 1 when only the path changed, 2 when the target was replaced and a new address is
// needed, and -1 for an unusable value. On -1 the target is left as it was.
int http_apply_location(http_target* t, const char* value)
{
    if (value[0] == '/') {
        char* p = origin_path(value + 1, strlen(value + 1));
        free(t->path);
        t->path = p;
        return 1;
    }
    bool tls;
    const char* p;
    if (strncasecmp(value, "https://", 8) == 0) {
        tls = true;
        p = value + 8;
    } else if (strncasecmp(value, "http://", 7) == 0) {
        tls = false;
        p = value + 7;
    } else {
        return -1;
    }
    // The authority ends at the first "/", "?" or "#", so an "@" or ":" later in the path is not
    // taken for userinfo or a port.
    size_t hostlen = strcspn(p, "/?#");
    const char* rest = p + hostlen;
    // userinfo: up to the last "@" of the authority
    const char* at = nullptr;
    for (const char* q = p; q < rest; q++)
        if (*q == '@')
            at = q;
    char* user = nullptr;
    if (at) {
        user = xstrndup(p, static_cast<int>(at - p));
        p = at + 1;
    }
    const char* hend = rest;
    int port = tls ? 443 : 80;
    const char* name;
    size_t namelen;
    // An IPv6 literal contains colons itself, so only a colon right after "]" introduces a port.
    if (*p == '[') {
        const char* close = static_cast<const char*>(memchr(p, ']', hend - p));
        if (!close || close == p + 1)
            goto bad;
        name = p + 1;
        namelen = close - name;
        if (close + 1 < hend) {
            if (close[1] != ':' || !parse_port(close + 2, hend - close - 2, &port))
                goto bad;
        }
    } else {
        const char* colon = static_cast<const char*>(memchr(p, ':', hend - p));
        name = p;
        namelen = (colon ? colon : hend) - p;
        // A colon with nothing after it is rejected, since parse_port refuses zero digits.
        if (colon && !parse_port(colon + 1, hend - colon - 1, &port))
            goto bad;
        if (namelen == 0)
            goto bad;
    }
    {
        // All checks have passed, so the old fields can be replaced. The extra braces matter: C++
        // does not let the jumps to bad pass initialised variables that are still in scope there.
        char* newname = xstrndup(name, static_cast<int>(namelen));
        bool v6 = memchr(newname, ':', namelen) != nullptr;
        // name stays bare for address lookup and TLS, while host carries the brackets an IPv6
        // address needs in the Host header.
        char* newhost = v6 ? xasprintf("[%s]", newname) : xstrdup(newname);
        const char* r = rest;
        // origin_path adds its own slash, so one is dropped here: "/a" stays "/a", "?q" becomes
        // "/?q" and an empty rest becomes "/".
        if (*r == '/')
            r++;
        char* newpath = origin_path(r, strlen(r));
        free(t->name);
        free(t->host);
        free(t->path);
        t->name = newname;
        t->host = newhost;
        t->path = newpath;
        t->port = port;
        t->tls = tls;
        // The override belonged to the previous host; from here the Host header is built from host
        // and port.
        t->host_override = nullptr;
        // Ownership of user passes to the target here; the bad path frees it instead.
        if (user) {
            free(t->user);
            t->user = user;
        }
        return 2;
    }
bad:
    free(user);
    return -1;
}

namespace {

// Accepts a Digest challenge whose algorithm is MD5 or MD5-sess, or which names none, as MD5 is
// then the default.
bool is_usable_digest(const char* c)
{
    if (strncasecmp(c, "Digest", 6) != 0)
        return false;
    // the algorithm parameter, when there is one
    for (const char* p = c + 6; (p = strcasestr(p, "algorithm")) != nullptr; p += 9) {
        // The search starts after "Digest", so p[-1] is inside the string. The test rejects a
        // match within a longer word.
        char before = p[-1];
        if (before != ' ' && before != ',' && before != '\t')
            continue;
        const char* v = p + 9;
        while (*v == ' ' || *v == '\t')
            v++;
        if (*v != '=')
            continue;
        v++;
        while (*v == ' ' || *v == '\t')
            v++;
        if (*v == '"')
            v++;
        // Comparing the whole token's length keeps "MD5-sess" from matching as "MD5" and turns
        // "SHA-256" down.
        size_t n = strcspn(v, "\", \t");
        return (n == 3 && strncasecmp(v, "MD5", 3) == 0) ||
            (n == 8 && strncasecmp(v, "MD5-sess", 8) == 0);
    }
    return true;
}

} // namespace

// Prefers a usable Digest, then Basic, then whatever came first. The result points into the
// caller's array, so the strings must outlive its use; null is returned only when there are no
// challenges.
const char* http_pick_challenge(char* const* challenges, int count)
{
    if (count <= 0)
        return nullptr;
    for (int i = 0; i < count; i++)
        if (is_usable_digest(challenges[i]))
            return challenges[i];
    for (int i = 0; i < count; i++)
        if (strncasecmp(challenges[i], "Basic", 5) == 0)
            return challenges[i];
    return challenges[0];
}

// ------------------------------------------------------------------ connection

void http_connect(http_conn* c, const http_target* t, const sized_sockaddr* sa)
{
    // Only the TCP connection reports XFER_NO_CONNECTION; a failed TLS handshake exits with
    // XFER_FAILED.
    xfunc_error_retval = XFER_NO_CONNECTION;
    c->fd = xbind_connect(sa, xfer().bind_addr);
    xfunc_error_retval = XFER_FAILED;
    c->start = c->end = 0;
    c->ssl = nullptr;
    if (t->tls) {
        transfer_timer(XFER_IO_SECS);
        c->ssl = ssl_connect(c->fd, t->name);
        transfer_timer(XFER_TIMER_OFF);
    }
}

// Also runs before the first connection, when fd is -1 and ssl is null. Resetting start and end
// drops unread bytes, so they cannot be taken for the next response.
void http_close(http_conn* c)
{
    ssl_free(c->ssl);
    c->ssl = nullptr;
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    c->start = c->end = 0;
}

void http_send(http_conn* c, const char* data, size_t len)
{
    transfer_timer(XFER_IO_SECS);
    if (c->ssl) {
        if (!ssl_write(c->ssl, data, len))
            ob_error_msg_and_die("ssl write");
    } else if (full_write(c->fd, data, len) != (ssize_t)len) {
        ob_perror_msg_and_die("%s", ob_msg_write_error);
    }
    transfer_timer(XFER_TIMER_OFF);
}

namespace {

// More bytes into the free space of the buffer: >0, 0 at the end, -1 error.
ssize_t fill(http_conn* c)
{
    if (c->start > 0 && c->start == c->end)
        c->start = c->end = 0;
    // Unread bytes move to the front so that all free space is in one piece behind them. Pointers
    // into buf taken before this call no longer match.
    if (c->start > 0) {
        memmove(c->buf, c->buf + c->start, c->end - c->start);
        c->end -= c->start;
        c->start = 0;
    }
    size_t room = sizeof c->buf - c->end - (c->ssl ? 1 : 0);
    // -2 tells a full buffer from a read error. After a successful read the caller must advance
    // c->end itself.
    if (room == 0)
        return -2;
    if (c->ssl)
        return ssl_read(c->ssl, c->buf + c->end, room);
    return safe_read(c->fd, c->buf + c->end, room);
}

} // namespace

// The two transports end differently: over TLS a line needs CRLF and a closed stream is fatal,
// while the plain path accepts a bare LF and returns a last unterminated line. False means the
// stream ended with nothing read.
bool http_read_line(http_conn* c, char* line, size_t* len)
{
    if (c->ssl) {
        for (;;) {
            char* b = c->buf + c->start;
            size_t have = c->end - c->start;
            // The search covers all unread bytes each time, because CR and LF may arrive in
            // separate reads. The whole line has to fit in buf.
            char* crlf = have >= 2 ? static_cast<char*>(memmem(b, have, "\r\n", 2)) : nullptr;
            if (crlf) {
                size_t n = crlf + 2 - b;
                // An overlong line is cut in the copy, but all n bytes are consumed, so the next
                // call starts at the next line.
                size_t keep = n < HTTP_LINE_MAX - 1 ? n : HTTP_LINE_MAX - 1;
                memcpy(line, b, keep);
                line[keep] = '\0';
                if (len)
                    *len = keep;
                c->start += n;
                return true;
            }
            ssize_t r = fill(c);
            if (r == -2)
                ob_error_msg_and_die("ssl fgets");
            if (r <= 0)
                ob_error_msg_and_die("ssl read");
            c->end += static_cast<size_t>(r);
        }
    }
    size_t got = 0;
    bool newline = false;
    for (;;) {
        char* b = c->buf + c->start;
        size_t have = c->end - c->start;
        char* nl = static_cast<char*>(memchr(b, '\n', have));
        size_t n = nl ? static_cast<size_t>(nl + 1 - b) : have;
        size_t room = HTTP_LINE_MAX - 1 - got;
        size_t take = n < room ? n : room;
        memcpy(line + got, b, take);
        got += take;
        // the rest of a longer line is read and dropped
        c->start += n;
        if (nl) {
            newline = true;
            break;
        }
        ssize_t r = fill(c);
        if (r < 0)
            ob_perror_msg_and_die("%s", ob_msg_read_error);
        if (r == 0)
            break;
        c->end += static_cast<size_t>(r);
    }
    line[got] = '\0';
    if (len)
        *len = got;
    return newline || got > 0;
}

ssize_t http_read_body(http_conn* c, char* out, size_t max, bool* buffered)
{
    // Reading the head may already have pulled in part of the body, so those bytes go out first.
    // With 300 buffered and a max of 100, three calls are served before the connection is read
    // again.
    size_t have = c->end - c->start;
    if (have) {
        size_t n = have < max ? have : max;
        memcpy(out, c->buf + c->start, n);
        c->start += n;
        *buffered = true;
        return static_cast<ssize_t>(n);
    }
    *buffered = false;
    ssize_t n = c->ssl ? ssl_read(c->ssl, out, max) : safe_read(c->fd, out, max);
    if (n < 0)
        ob_perror_msg_and_die("%s", ob_msg_read_error);
    return n;
}

// ------------------------------------------------------------------ response head

namespace {

constexpr int MAX_CHALLENGES = 8;

void read_line_or_die(http_conn* c, char* line)
{
    if (!http_read_line(c, line))
        ob_error_msg_and_die("no response from server");
}

} // namespace

// Returns true when the body may be read, and false after a redirect or a 401, when the caller
// must send the request again. Other outcomes exit. A redirect may change *t, *sa and *auth.
bool http_read_head(http_conn* c, http_target* t, int method, bool ranged, http_response* r,
    char** auth, int* auth_count, sized_sockaddr** sa)
{
    char line[HTTP_LINE_MAX];
    *r = http_response {};
    // One timer for the whole head: a flood of header lines cannot outlast it.
    transfer_timer(XFER_IO_SECS);
    int status;
    for (;;) {
        read_line_or_die(c, line);
        status = http_status_of(line);
        if (status != 0 && status != 100)
            break;
        // Skips the headers of the interim response up to its blank line; malformed ones are
        // ignored here.
        for (;;) {
            read_line_or_die(c, line);
            char *n, *v;
            if (http_parse_header(line, &n, &v) == 0)
                break;
        }
    }
    r->status = status;
    bool accepted = false;
    if ((status >= 200 && status <= 204) || status == 206) {
        // A partial body is accepted only if a range was requested; otherwise it would pass for
        // the whole file.
        if (status == 206 && !ranged) {
            xfunc_error_retval = XFER_REFUSED;
            ob_error_msg_and_die("404 error");
        }
        accepted = true;
    } else if (status >= 300 && status <= 303) {
        *auth_count = 0;
    } else if (status == 401) {
        (*auth_count)++;
    } else if (status == 404) {
        xfunc_error_retval = XFER_REFUSED;
        ob_error_msg_and_die("404 error");
    } else {
        line[peer_text_len(line)] = '\0';
        ob_error_msg_and_die("server returned error: %s", line);
    }

    char* challenges[MAX_CHALLENGES];
    int nchallenges = 0;
    for (;;) {
        read_line_or_die(c, line);
        char *name, *value;
        int k = http_parse_header(line, &name, &value);
        if (k == 0)
            break;
        if (k < 0) {
            line[peer_text_len(line)] = '\0';
            ob_error_msg_and_die("bad header line: %s", line);
        }
        if (strcmp(name, "content-length") == 0) {
            int64_t n = http_parse_length(value);
            if (n < 0 || (xfer().max_size >= 1 && n > xfer().max_size)) {
                xfunc_error_retval = XFER_REFUSED;
                ob_error_msg_and_die("file too large");
            }
            // Once chunked encoding has been seen, a later Content-Length no longer sets the
            // length, though it is still checked against the limit.
            if (!r->chunked) {
                r->length = n;
                r->length_known = true;
            }
        } else if (strcmp(name, "transfer-encoding") == 0) {
            if (strcasecmp(value, "chunked") != 0) {
                value[peer_text_len(value)] = '\0';
                ob_error_msg_and_die("server wants to do %s transfer encoding", value);
            }
            r->chunked = true;
            r->length_known = true;
        } else if (strcmp(name, "location") == 0 && status >= 300 && status <= 303) {
            int k2 = http_apply_location(t, value);
            if (k2 < 0) {
                value[peer_text_len(value)] = '\0';
                ob_error_msg_and_die("not an https or http url: %s", value);
            }
            // A value made for one uri (and maybe one host) never follows.
            free(*auth);
            *auth = nullptr;
            if (k2 == 2) {
                free(*sa);
                *sa = xhost2sockaddr(t->name, t->port);
            }
            r->redirected = true;
            // The rest of the head can stay unread, because http_request closes this connection
            // before the next attempt.
            break;
        } else if (strcmp(name, "www-authenticate") == 0 && status == 401) {
            if (nchallenges < MAX_CHALLENGES)
                challenges[nchallenges++] = xstrdup(value);
        }
    }
    if (nchallenges) {
        xfunc_error_retval = XFER_AUTH;
        // A 401 adds one above and one more is added below, so the first leaves the count at 2. A
        // second raises it to 3 and ends here: credentials are tried once, until a redirect resets
        // the count.
        if (*auth_count == 0 || *auth_count >= 3 || !t->user || !t->password)
            ob_error_msg_and_die("auth error");
        (*auth_count)++;
        if (!*auth || strncasecmp(*auth, "Digest", 6) != 0) {
            char* v = make_authorization(http_pick_challenge(challenges, nchallenges), t, method);
            free(*auth);
            *auth = v;
        }
        xfunc_error_retval = XFER_FAILED;
        for (int i = 0; i < nchallenges; i++)
            free(challenges[i]);
    }
    transfer_timer(XFER_TIMER_OFF);
    return accepted;
}

void http_append_host(strbuf* req, const http_target* t)
{
    if (t->host_override)
        req->appendf("Host: %s\r\nUser-Agent: Wget\r\n", t->host_override);
    else
        req->appendf("Host: %s:%d\r\nUser-Agent: Wget\r\n", t->host, t->port);
}

// Repeats connect, send and read head until a response is accepted. The returned connection
// belongs to the caller and may already hold body bytes. send runs on every attempt, so it must be
// able to produce the request again, with auth null until a challenge has been answered.
http_conn* http_request(http_target* t, sized_sockaddr** sa, int method, bool ranged,
    http_response* r, http_sender send, void* ctx)
{
    http_conn* c = static_cast<http_conn*>(xzalloc(sizeof(http_conn)));
    // Zeroed memory would leave fd at 0, and the first http_close would then close stdin.
    c->fd = -1;
    char* auth = nullptr;
    int auth_count = 0;
    for (int attempt = 0;; attempt++) {
        // Redirects and authentication retries share this limit, and it is tested before
        // connecting, so at most HTTP_MAX_ATTEMPTS requests go out.
        if (attempt == HTTP_MAX_ATTEMPTS)
            ob_error_msg_and_die("too many redirections");
        http_close(c);
        http_connect(c, t, *sa);
        send(c, t, auth, ctx);
        if (http_read_head(c, t, method, ranged, r, &auth, &auth_count, sa))
            break;
    }
    free(auth);
    transfer_timer(XFER_TIMER_OFF);
    return c;
}
