// wget -s: one multipart/form-data POST per attempt, the whole file each time.
#include "transfer/http_upload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ob_messages.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"
#include "transfer/http_auth.h"
#include "transfer/tls.h"

namespace {

// Posts a local file as a single-part multipart form. http_upload measures the file and builds the
// text before and after it, then hands send_post to http_request, which calls it for each attempt.
// The file is read afresh each time through for_file_blocks, both for sending and for the body
// hash a Digest challenge may require. The shared body object must be filled before the request
// starts, since both readers depend on it.
constexpr char boundary[] = "TrevikOmnibinHttpUploader";
constexpr size_t SEND_BLOCK = 64 * 1024;

// The parts of the body around the file's bytes (elements 6 and 7, and 9).
struct upload_body {
    strbuf before;
    strbuf after;
    int64_t size = 0;
};
// File-wide because the body_md5 hook receives just the target and has no context argument.
upload_body body;

// The file name as sent: the base name, with '"', CR and LF escaped.
void append_form_name(strbuf* out, const char* local)
{
    // Escaping keeps the name inside its quotes and on its header line: a"b.txt is sent as
    // a%22b.txt.
    for (const char* p = ob_basename(local); *p; p++) {
        if (*p == '"')
            out->append("%22");
        else if (*p == '\r')
            out->append("%0D");
        else if (*p == '\n')
            out->append("%0A");
        else
            out->append(p, 1);
    }
}

// Calls EACH for the file's bytes, exactly body.size of them.
template<class F>
void for_file_blocks(const char* local, char* block, F each)
{
    // BLOCK must hold SEND_BLOCK bytes. Bytes added to the file after it was measured are not
    // read.
    int fd = xopen(local, O_RDONLY);
    int64_t left = body.size;
    while (left > 0) {
        // With full reads, 150000 bytes arrive as 65536, 65536 and 18928.
        size_t want = left < (int64_t)SEND_BLOCK ? static_cast<size_t>(left) : SEND_BLOCK;
        ssize_t n = safe_read(fd, block, want);
        if (n <= 0) {
            // Content-Length is already fixed from body.size, so a short file cannot be finished
            // and ends the run.
            if (n < 0)
                ob_perror_msg_and_die("%s", ob_msg_read_error);
            ob_error_msg_and_die("%s", ob_msg_read_error); // the file shrank
        }
        each(block, static_cast<size_t>(n));
        left -= n;
    }
    close(fd);
}

// Must feed the same bytes in the same order as send_post sends them: leading text, file, closing
// boundary.
void body_md5(const http_target* t, char out[33])
{
    md5_ctx c;
    md5_starts(&c);
    md5_update(&c, body.before.s, body.before.len);
    char* block = static_cast<char*>(xmalloc(SEND_BLOCK));
    for_file_blocks(t->local, block, [&](const char* p, size_t n) { md5_update(&c, p, n); });
    free(block);
    md5_update(&c, body.after.s, body.after.len);
    unsigned char d[16];
    md5_finish(&c, d);
    md5_hex(d, out);
}

// Passed to send_post through the untyped context pointer; the block is allocated once and reused
// by each attempt.
struct upload_request {
    int64_t content_length;
    char* block;
};

void send_post(http_conn* c, const http_target* t, const char* auth, void* ctx)
{
    const upload_request* req = static_cast<const upload_request*>(ctx);
    strbuf head;
    head.appendf("POST %s HTTP/1.1\r\n", t->path);
    http_append_host(&head, t);
    head.appendf(
        "Content-Type: multipart/form-data; boundary=%s\r\nCache-Control:no-cache\r\n", boundary);
    if (auth)
        head.appendf("Authorization: %s\r\n", auth);
    head.appendf("Content-Length: %lld\r\n\r\n", (long long)req->content_length);
    // The form's leading text goes out in the same send as the request head.
    head.append(body.before.s, body.before.len);
    http_send(c, head.s, head.len);
    head.release();
    progress_start(body.size);
    int64_t sent = 0;
    for_file_blocks(t->local, req->block, [&](const char* p, size_t n) {
        http_send(c, p, n);
        // Progress counts file bytes alone, matching the total given to progress_start.
        sent += static_cast<int64_t>(n);
        progress_update(sent);
    });
    progress_end();
    http_send(c, body.after.s, body.after.len);
}

} // namespace

void http_upload(http_target* t, sized_sockaddr* sa)
{
    // A failure to open or examine the local file is reported as XFER_REFUSED; from the reset
    // below on, failures are XFER_FAILED.
    xfunc_error_retval = XFER_REFUSED;
    int fd = xopen(t->local, O_RDONLY);
    struct stat st;
    if (fstat(fd, &st) < 0)
        ob_error_msg_and_die("local file does not exist");
    xfunc_error_retval = XFER_FAILED;
    close(fd);
    body.size = st.st_size;
    body.before.appendf(
        "--%s\r\nContent-Disposition: form-data; name=\"Trevik\"; filename=\"", boundary);
    append_form_name(&body.before, t->local);
    body.before.append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
    body.after.appendf("\r\n--%s--\r\n", boundary);
    // The closing text is 33 bytes: the 25-character boundary plus four bytes on each side. A
    // 1000-byte file thus gives before.len + 1033.
    int64_t content_length = static_cast<int64_t>(body.before.len + body.after.len) + body.size;
    // Has to be set before the request, so that an "auth-int" answer hashes this body and not an
    // empty one.
    t->body_md5 = body_md5;

    upload_request req {content_length, static_cast<char*>(xmalloc(SEND_BLOCK))};
    http_response r;
    http_conn* c = http_request(t, &sa, HTTP_POST, true, &r, send_post, &req); // 206 is accepted
    transfer_timer(XFER_TIMER_OFF);
    http_close(c);
}
