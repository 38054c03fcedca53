// HTTP pieces of wget: the request target, the response parsers (pure, also
// used by the unit tests and the fuzzer), the connection with its line buffer
// (plain or TLS), and the response head reader shared by download and upload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer/transfer.h"

constexpr int HTTP_GET = 1;
constexpr int HTTP_POST = 2;
constexpr int HTTP_MAX_ATTEMPTS = 4;
constexpr size_t HTTP_LINE_MAX = 512; // one response line handed out
constexpr size_t HTTP_LINEBUF = 4096; // the connection's line buffer

// The request target, shared by download, upload and authentication.
struct http_target {
    char* host; // Host header text: an IPv6 literal in brackets
    char* name; // the host as connected and checked by TLS (no brackets)
    char* path; // the request target as sent
    char* user;
    const char* password;
    const char* local;
    int port;
    bool tls;
    const char* host_override; // -D: first host only
    // Hex MD5 of the request body into OUT (33 bytes), for qop "auth-int";
    // null: the body is empty.
    void (*body_md5)(const http_target* t, char out[33]);
};

// The status after the first word of a status line ("HTTP/1.1 200 OK" -> 200);
// 0 when there is none.
int http_status_of(const char* line);

// One header line.  Returns 0 for the empty line that ends the head, 1 for a
// header (NAME lower-cased in place, VALUE from after ":" and blanks to "\r" or
// "\n", both inside LINE), -1 for a bad line.
int http_parse_header(char* line, char** name, char** value);

// A chunk-size line: hexadecimal digits, then optional blanks and ";ext".
// Returns the size, or -1 for anything else (no digits, overflow, garbage).
int64_t http_parse_chunk_size(const char* line);

// A decimal Content-Length; -1 for a parse error or a negative value.
int64_t http_parse_length(const char* value);

// A Location value applied to TARGET: 1 for a new path on the same host, 2 for
// a new host (and possibly scheme and port), -1 for a value that is neither an
// origin path nor an http:// or https:// URL.
int http_apply_location(http_target* target, const char* value);

// Of several challenges of one 401, the one to answer: a Digest challenge with
// algorithm MD5 or MD5-sess (or none), else Basic, else the first one.
const char* http_pick_challenge(char* const* challenges, int count);

// The connection.  Plain and TLS share the line buffer; plain mode hands out
// lines up to "\n" (at most 511 bytes, the rest of a longer line dropped),
// TLS mode lines up to "\r\n" (a full buffer without one is "ssl fgets").
struct http_conn {
    int fd = -1;
    void* ssl = nullptr;
    size_t start = 0;
    size_t end = 0;
    char buf[HTTP_LINEBUF];
};

void http_connect(http_conn* c, const http_target* t, const sized_sockaddr* sa);
void http_close(http_conn* c);
void http_send(http_conn* c, const char* data, size_t len);
// A response line into LINE (HTTP_LINE_MAX bytes); false at the end of the
// stream before any byte (plain mode; TLS mode ends with "ssl read").  *LEN,
// when given, gets the line's length (it may hold NUL bytes).
bool http_read_line(http_conn* c, char* line, size_t* len = nullptr);
// Body bytes: buffered ones first.  0 at the end of the stream; a read error
// ends with "read error".  *BUFFERED tells whether they came from the buffer.
ssize_t http_read_body(http_conn* c, char* out, size_t max, bool* buffered);

// The response head after a request was sent (timer armed once for all of it).
struct http_response {
    int status;
    bool length_known;
    bool chunked;
    int64_t length;
    bool redirected; // a Location was applied (the attempt ends)
};

// The Host and User-Agent lines of a request: the -D value, or host and port.
void http_append_host(strbuf* req, const http_target* t);

// One request over at most HTTP_MAX_ATTEMPTS connections (redirects and
// challenges start the next one): SEND writes the request with the current
// Authorization value (or null).  Returns the connection once a status was
// accepted, its head read into R.
using http_sender = void (*)(http_conn* c, const http_target* t, const char* auth, void* ctx);
http_conn* http_request(http_target* t, sized_sockaddr** sa, int method, bool ranged,
    http_response* r, http_sender send, void* ctx);

// Reads the status line(s) and headers; handles the status classes, the
// Location and the WWW-Authenticate headers.  Returns true when the status is
// accepted (the body or the end follows), false when a new attempt is due.
// RANGED: a 206 is accepted (a range was asked for, or the request is an
// upload), else it is "404 error".
// METHOD: HTTP_GET or HTTP_POST (for Digest).  AUTH and AUTH_COUNT persist
// across attempts.
bool http_read_head(http_conn* c, http_target* t, int method, bool ranged, http_response* r,
    char** auth, int* auth_count, sized_sockaddr** sa);
