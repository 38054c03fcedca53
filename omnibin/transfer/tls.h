// The TLS and MD5 adapter over OpenSSL.  Where the system has OpenSSL as shared
// libraries it is loaded on first use, so only a run that speaks HTTPS or
// answers a Digest challenge pays for it; a target without them links it in.
#pragma once

#include <cstddef>
#include <sys/types.h>

// A verified TLS session on the connected socket FD: the system's trusted
// certificates (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
// apply), SNI and a check of the certificate against NAME (a host name or an
// IP literal).  Failures end the run ("ssl obj", "ssl connect: ...").
void* ssl_connect(int fd, const char* name);
// Sends the whole buffer; false on error.
bool ssl_write(void* ssl, const void* buf, size_t len);
// Up to MAX bytes; 0 at a clean end of the stream, -1 on error (an end of
// the stream without close_notify is an error).
ssize_t ssl_read(void* ssl, void* buf, size_t max);
void ssl_free(void* ssl);

// MD5 through the library's EVP interface.
struct md5_ctx {
    void* evp;
};
void md5_starts(md5_ctx* ctx);
void md5_update(md5_ctx* ctx, const void* data, size_t len);
void md5_finish(md5_ctx* ctx, unsigned char out[16]);
