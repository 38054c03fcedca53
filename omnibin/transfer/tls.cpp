// TLS and MD5 through OpenSSL, called through one table of entry points:
// filled from the shared libraries on first use (OB_TLS_DLOPEN), or with the
// linked-in functions.
#include "transfer/tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#if defined(OB_TLS_DLOPEN)
#include <dlfcn.h>
#endif

#include "ob_messages.h"

namespace {

// Provides TLS client sessions and MD5 by calling OpenSSL through two tables of function pointers.
// The name lists here generate both the table fields and the code that fills them, on first use.
// ssl_connect and md5_starts trigger that filling, so the other calls depend on one of them having
// run first. All sessions share one client context, created by the first connection. Callers see
// sessions and digests as untyped pointers, which keeps OpenSSL types out of their code.
#define OB_CRYPTO_FUNCS(X)                                                                         \
    X(EVP_MD_CTX_new)                                                                              \
    X(EVP_MD_CTX_free)                                                                             \
    X(EVP_md5)                                                                                     \
    X(EVP_DigestInit_ex)                                                                           \
    X(EVP_DigestUpdate)                                                                            \
    X(EVP_DigestFinal_ex)                                                                          \
    X(X509_VERIFY_PARAM_set1_ip_asc)                                                               \
    X(X509_verify_cert_error_string)                                                               \
    X(ERR_get_error)                                                                               \
    X(ERR_error_string_n)

// A function must be listed here or above before it can be called through the tables. SSL_ctrl is
// listed because OpenSSL's call for setting the server name is a macro over it, not an exported
// function.
#define OB_SSL_FUNCS(X)                                                                            \
    X(TLS_client_method)                                                                           \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_set_verify)                                                                          \
    X(SSL_CTX_set_default_verify_paths)                                                            \
    X(SSL_new)                                                                                     \
    X(SSL_free)                                                                                    \
    X(SSL_set_fd)                                                                                  \
    X(SSL_ctrl)                                                                                    \
    X(SSL_set1_host)                                                                               \
    X(SSL_get0_param)                                                                              \
    X(SSL_connect)                                                                                 \
    X(SSL_read)                                                                                    \
    X(SSL_write)                                                                                   \
    X(SSL_get_error)                                                                               \
    X(SSL_get_verify_result)

// Each field takes its exact type from the OpenSSL header, so calls through the table are checked
// like direct ones.
#define OB_DECLARE(name) decltype(&::name) name;
struct crypto_api {
    OB_CRYPTO_FUNCS(OB_DECLARE)
};
struct ssl_api {
    OB_SSL_FUNCS(OB_DECLARE)
};
#undef OB_DECLARE

crypto_api crypto;
ssl_api ssl;
// Set after the last entry of a table is filled, so a true flag means the whole table is usable.
bool crypto_ready;
bool ssl_ready;

#if defined(OB_TLS_DLOPEN)
// Two steps are needed so that the version macro is expanded before it is quoted. With major
// version 3 the name becomes "libcrypto.so.3"; a single step would quote the macro's own name.
#define OB_STR2(x) #x
#define OB_STR(x) OB_STR2(x)
constexpr char libcrypto_name[] = "libcrypto.so." OB_STR(OPENSSL_VERSION_MAJOR);
constexpr char libssl_name[] = "libssl.so." OB_STR(OPENSSL_VERSION_MAJOR);

void* xdlopen(const char* name)
{
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a transfer. The handle
    // is not closed, because the table keeps pointers into the library.
    void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!h)
        ob_error_msg_and_die("can't load %s", name);
    return h;
}

void* xdlsym(void* h, const char* name)
{
    void* p = dlsym(h, name);
    if (!p)
        ob_error_msg_and_die("can't load %s", name);
    return p;
}

// Expects locals named api and h where it is used. For SSL_read it looks up "SSL_read" and casts
// the address to that field's type.
#define OB_RESOLVE(name) api.name = reinterpret_cast<decltype(api.name)>(xdlsym(h, #name));
#else
#define OB_RESOLVE(name) api.name = &::name;
#endif

void need_crypto()
{
    if (crypto_ready)
        return;
    crypto_api& api = crypto;
#if defined(OB_TLS_DLOPEN)
    void* h = xdlopen(libcrypto_name);
#endif
    OB_CRYPTO_FUNCS(OB_RESOLVE)
    crypto_ready = true;
}

void need_ssl()
{
    // Comes first because ssl_connect and die_connect also call entries of the crypto table.
    need_crypto();
    if (ssl_ready)
        return;
    ssl_api& api = ssl;
#if defined(OB_TLS_DLOPEN)
    void* h = xdlopen(libssl_name);
#endif
    OB_SSL_FUNCS(OB_RESOLVE)
    ssl_ready = true;
}
#undef OB_RESOLVE

// Null until the first ssl_connect, then kept for later sessions.
SSL_CTX* ssl_context;

bool is_ip_literal(const char* name)
{
    unsigned char a[16];
    // The 16 bytes fit an IPv6 address, the larger of the two. The name must come without
    // brackets: "::1" is a literal, "[::1]" is not.
    return inet_pton(AF_INET, name, a) == 1 || inet_pton(AF_INET6, name, a) == 1;
}

// The library's reason for the failure, or the verification result.
[[noreturn]] void die_connect(SSL* s)
{
    // The most specific cause is tried first: a failed certificate check, then the library's error
    // queue, then errno for a plain socket failure.
    long v = ssl.SSL_get_verify_result(s);
    if (v != X509_V_OK)
        ob_error_msg_and_die("ssl connect: %s", crypto.X509_verify_cert_error_string(v));
    unsigned long e = crypto.ERR_get_error();
    if (e) {
        char text[256];
        crypto.ERR_error_string_n(e, text, sizeof text);
        ob_error_msg_and_die("ssl connect: %s", text);
    }
    ob_perror_msg_and_die("ssl connect");
}

} // namespace

// Runs a full client handshake over the connected FD and returns the session, which the caller
// releases with ssl_free. NAME is what the certificate must match. Failures end the run.
void* ssl_connect(int fd, const char* name)
{
    need_ssl();
    if (!ssl_context) {
        // Both method selectors are the library's general client method with
        // its default versions and ciphers.
        ssl_context = ssl.SSL_CTX_new(ssl.TLS_client_method());
        if (!ssl_context)
            ob_perror_msg_and_die("ssl obj");
        // With SSL_VERIFY_PEER a certificate that fails the check aborts the handshake, so no data
        // is sent over such a session.
        ssl.SSL_CTX_set_verify(ssl_context, SSL_VERIFY_PEER, nullptr);
        ssl.SSL_CTX_set_default_verify_paths(ssl_context);
    }
    SSL* s = ssl.SSL_new(ssl_context);
    if (!s)
        ob_perror_msg_and_die("ssl obj");
    ssl.SSL_set_fd(s, fd);
    // An address is compared with the certificate's IP entries, a host name with its DNS names.
    // The server name extension is sent for host names alone, as it does not allow addresses. Both
    // must be set before SSL_connect to take effect.
    if (is_ip_literal(name)) {
        if (crypto.X509_VERIFY_PARAM_set1_ip_asc(ssl.SSL_get0_param(s), name) != 1)
            ob_error_msg_and_die("ssl obj");
    } else {
        if (ssl.SSL_set1_host(s, name) != 1 ||
            ssl.SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                const_cast<char*>(name)) != 1)
            ob_error_msg_and_die("ssl obj");
    }
    if (ssl.SSL_connect(s) <= 0)
        die_connect(s);
    return s;
}

// Returns true once all LEN bytes are written; false may come after part of them has gone out. A
// LEN of zero succeeds without a call.
bool ssl_write(void* session, const void* buf, size_t len)
{
    SSL* s = static_cast<SSL*>(session);
    const char* p = static_cast<const char*>(buf);
    while (len) {
        // SSL_write takes an int length, so each call is capped at 1 GiB; 2.5 GiB needs at least
        // three calls.
        int chunk = len > 1 << 30 ? 1 << 30 : static_cast<int>(len);
        int n = ssl.SSL_write(s, p, chunk);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t ssl_read(void* session, void* buf, size_t max)
{
    SSL* s = static_cast<SSL*>(session);
    // The cap keeps the size within int; a shorter read is normal and the caller asks again.
    int n = ssl.SSL_read(s, buf, max > 1 << 30 ? 1 << 30 : static_cast<int>(max));
    if (n > 0)
        return n;
    // Zero means the peer closed the TLS session properly. A connection cut without that notice
    // gives -1, so a truncated stream is not taken for its end.
    if (ssl.SSL_get_error(s, n) == SSL_ERROR_ZERO_RETURN)
        return 0;
    return -1;
}

// Accepts null, so a plain connection can pass its empty session pointer. The descriptor stays
// open, since SSL_set_fd does not hand over its ownership.
void ssl_free(void* session)
{
    if (session)
        ssl.SSL_free(static_cast<SSL*>(session));
}

// Allocates a digest context that md5_finish frees, so each start needs one finish. Failure to
// create or initialize it is treated as running out of memory.
void md5_starts(md5_ctx* ctx)
{
    need_crypto();
    EVP_MD_CTX* c = crypto.EVP_MD_CTX_new();
    if (!c || crypto.EVP_DigestInit_ex(c, crypto.EVP_md5(), nullptr) != 1)
        ob_out_of_memory();
    ctx->evp = c;
}

// Needs a context from md5_starts. Data may be split in any way: "ab" then "c" gives the same
// digest as "abc".
void md5_update(md5_ctx* ctx, const void* data, size_t len)
{
    crypto.EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->evp), data, len);
}

void md5_finish(md5_ctx* ctx, unsigned char out[16])
{
    unsigned int n = 16;
    crypto.EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx->evp), out, &n);
    crypto.EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx->evp));
    // The context is gone after this; the same md5_ctx can be used again after another md5_starts.
    ctx->evp = nullptr;
}
