// HTTP authentication: Basic, and Digest (RFC 2617 / RFC 7616) with MD5.
#include "transfer/http_auth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/random.h>

#include "ob_messages.h"
#include "ob_xfuncs.h"
#include "transfer/http.h"
#include "transfer/tls.h"

namespace {

// Turns a server's challenge into the Authorization value that answers it. make_authorization
// supplies the clock and a random number, and make_authorization_at picks the scheme. Basic joins
// and encodes the credentials directly; Digest runs through parse_digest, a chain of MD5 hashes in
// digest_value, and a quoted output line. No state is kept between calls, and the string returned
// is the strbuf's own buffer, handed to the caller without a copy.
constexpr size_t NAME_MAX_LEN = 32;
// Counts characters after unescaping; the buffers are one byte larger for the closing NUL.
constexpr size_t VALUE_MAX_LEN = 127;

// The challenge fields in the order their names are matched.
enum digest_slot {
    REALM,
    NONCE,
    QOP,
    USERNAME,
    URI,
    CNONCE,
    NC,
    RESPONSE,
    ALGORITHM,
    OPAQUE,
    SLOT_COUNT
};
// Indexed by digest_slot, so both lists must keep the same order and length.
constexpr const char* slot_names[SLOT_COUNT] = {
    "realm", "nonce", "qop", "username", "uri", "cnonce", "nc", "response", "algorithm", "opaque"};

constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs up to three bytes into 24 bits and writes them as four 6-bit digits. "a:b" is 61 3A 62 in
// hex, giving 24, 19, 41, 34 and so "YTpi"; the two bytes "a:" give "YTo=".
void base64_append(strbuf* out, const unsigned char* in, size_t n)
{
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = unsigned(in[i]) << 16;
        // A missing byte leaves its bits zero, and the digit that would hold nothing else becomes
        // "=" below.
        if (i + 1 < n)
            v |= unsigned(in[i + 1]) << 8;
        if (i + 2 < n)
            v |= in[i + 2];
        char q[4] = {b64[(v >> 18) & 63], b64[(v >> 12) & 63], i + 1 < n ? b64[(v >> 6) & 63] : '=',
            i + 2 < n ? b64[v & 63] : '='};
        out->append(q, 4);
    }
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Parses the fields after "Digest" into SLOTS (heap copies).
void parse_digest(const char* p, char* slots[SLOT_COUNT])
{
    // One "name=value" field per round, with the comma after it consumed at the end. Blanks with
    // nothing after them are a syntax error, as is a name without a value.
    while (*p) {
        while (is_blank(*p))
            p++;
        if (!*p)
            ob_error_msg_and_die("syntax error");
        char name[NAME_MAX_LEN + 1];
        size_t nl = 0;
        while (*p && *p != '=' && !is_blank(*p) && nl < NAME_MAX_LEN)
            name[nl++] = *p++;
        name[nl] = '\0';
        if (*p == '=')
            p++;
        while (is_blank(*p))
            p++;
        if (!*p)
            ob_error_msg_and_die("syntax error");
        char value[VALUE_MAX_LEN + 1];
        size_t vl = 0;
        if (*p == '"') {
            p++;
            while (*p && *p != '"') {
                // A backslash is dropped and the character after it taken literally, so a\"b is
                // stored as a"b and an escaped quote does not end the value.
                if (*p == '\\' && p[1])
                    p++;
                if (vl >= VALUE_MAX_LEN)
                    ob_error_msg_and_die("parse auth header error");
                value[vl++] = *p++;
            }
            if (*p == '"')
                p++;
            while (is_blank(*p))
                p++;
        } else {
            // An unquoted value ends at a comma or blank, so it cannot contain either.
            while (*p && *p != ',' && !is_blank(*p)) {
                if (vl >= VALUE_MAX_LEN)
                    ob_error_msg_and_die("parse auth header error");
                value[vl++] = *p++;
            }
        }
        value[vl] = '\0';
        for (int i = 0; i < SLOT_COUNT; i++) {
            size_t sl = strlen(slot_names[i]);
            // A filled slot is skipped, so the first of several equal fields wins. Names that
            // match no slot are parsed and dropped.
            if (!slots[i] && strncasecmp(name, slot_names[i], sl) == 0) {
                slots[i] = strdup(value);
                if (!slots[i])
                    ob_error_msg_and_die("parse auth header error");
                break;
            }
        }
        if (*p == ',')
            p++;
    }
}

void md5_of(const char* text, size_t n, char hex[33])
{
    md5_ctx c;
    unsigned char d[16];
    md5_starts(&c);
    md5_update(&c, text, n);
    md5_finish(&c, d);
    md5_hex(d, hex);
}

void md5_of(const strbuf& b, char hex[33])
{
    // An empty strbuf may have no buffer yet, hence the fallback to an empty string.
    md5_of(b.s ? b.s : "", b.len, hex);
}

// A quoted-string field value: '"' and '\' escaped.
void append_quoted(strbuf* out, const char* v)
{
    for (; *v; v++) {
        if (*v == '"' || *v == '\\')
            out->append("\\", 1);
        out->append(v, 1);
    }
}

// One qop token: "auth" when offered, else "auth-int", else the first one.
char* choose_qop(const char* list)
{
    // Remembers the first token while looking for a better one. "auth-int, auth" gives "auth", and
    // "auth-int" alone gives "auth-int". The result is a heap string the caller frees, or null
    // when the list holds nothing but separators.
    char* first = nullptr;
    bool auth_int = false;
    const char* p = list;
    while (*p) {
        p += strspn(p, ", \t");
        size_t n = strcspn(p, ", \t");
        if (n == 0)
            break;
        // The length test keeps "auth" from matching the start of "auth-int".
        if (n == 4 && strncasecmp(p, "auth", 4) == 0) {
            free(first);
            return xstrdup("auth");
        }
        if (n == 8 && strncasecmp(p, "auth-int", 8) == 0)
            auth_int = true;
        if (!first)
            first = xstrndup(p, static_cast<int>(n));
        p += n;
    }
    if (auth_int) {
        free(first);
        return xstrdup("auth-int");
    }
    return first;
}

// Computes the Digest answer: HA1 from the credentials, HA2 from the request, then the response
// over both with the server's nonce. Realm and nonce are required. The field copies and qop are
// freed at the end, while the buffer with the result lives on.
char* digest_value(const char* challenge, const http_target* t, int method, time_t now, long rnd)
{
    char* f[SLOT_COUNT] = {};
    // The 6 skips the word "Digest", which the caller has already matched.
    parse_digest(challenge + 6, f);
    if (!f[ALGORITHM])
        f[ALGORITHM] = xstrdup("MD5");
    if (!f[REALM] || !f[NONCE])
        ob_error_msg_and_die("lack fields");
    const char* user = t->user ? t->user : "";
    const char* pass = t->password ? t->password : "";
    const char* method_name = method == HTTP_POST ? "POST" : "GET";
    // An absent or empty qop leaves this null, which selects the older response form without nc
    // and cnonce.
    char* qop = f[QOP] && f[QOP][0] ? choose_qop(f[QOP]) : nullptr;
    // The use count stays at one because each call derives its own client nonce.
    const char* nc = "00000001";

    strbuf b;
    char cnonce[33], ha1[33], ha2[33], response[33];
    b.appendf("%ld:%ld:Trevik", (long)now, rnd);
    md5_of(b, cnonce);

    b.clear();
    b.appendf("%s:%s:%s", user, f[REALM], pass);
    md5_of(b, ha1);
    // The session variant hashes the first HA1 again with both nonces. The old text is copied into
    // the buffer before md5_of overwrites ha1, so reusing the array is fine.
    if (strcasecmp(f[ALGORITHM], "md5-sess") == 0) {
        b.clear();
        b.appendf("%s:%s:%s", ha1, f[NONCE], cnonce);
        md5_of(b, ha1);
    }

    b.clear();
    b.appendf("%s:%s", method_name, t->path);
    // "auth-int" also covers the request body. Without a body_md5 hook the body counts as empty
    // and the hash of zero bytes is used.
    if (qop && strcasecmp(qop, "auth-int") == 0) {
        char entity[33];
        if (t->body_md5)
            t->body_md5(t, entity);
        else
            md5_of("", 0, entity);
        b.appendf(":%s", entity);
    }
    md5_of(b, ha2);

    // The hash must use the same nc, cnonce and qop text that is sent below, or the server
    // computes a different response.
    b.clear();
    if (qop)
        b.appendf("%s:%s:%s:%s:%s:%s", ha1, f[NONCE], nc, cnonce, qop, ha2);
    else
        b.appendf("%s:%s:%s", ha1, f[NONCE], ha2);
    md5_of(b, response);

    // The hashes above took the unescaped values; escaping is added here for the header text
    // alone.
    b.clear();
    b.append("Digest username=\"");
    append_quoted(&b, user);
    b.append("\", realm=\"");
    append_quoted(&b, f[REALM]);
    b.append("\", nonce=\"");
    append_quoted(&b, f[NONCE]);
    b.append("\", uri=\"");
    append_quoted(&b, t->path);
    b.append("\", ");
    if (qop) {
        b.appendf("nc=%s, cnonce=\"%s\", qop=\"", nc, cnonce);
        append_quoted(&b, qop);
        b.append("\", ");
    }
    b.append("algorithm=\"");
    append_quoted(&b, f[ALGORITHM]);
    b.append("\", ");
    if (f[OPAQUE]) {
        b.append("opaque=\"");
        append_quoted(&b, f[OPAQUE]);
        b.append("\", ");
    }
    b.appendf("response=\"%s\"", response);
    free(qop);
    for (char* s : f)
        free(s);
    return b.s;
}

} // namespace

void md5_hex(const unsigned char digest[16], char out[33])
{
    static constexpr char hex[] = "0123456789abcdef";
    // The high half of each byte comes first: A7 in hex becomes "a7".
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = '\0';
}

// The scheme is matched without regard to case. With time and random number passed in, the same
// arguments give the same result. A scheme other than these two ends the run.
char* make_authorization_at(
    const char* challenge, const http_target* t, int method, time_t now, long rnd)
{
    if (strncasecmp(challenge, "Basic", 5) == 0) {
        strbuf cred;
        cred.appendf("%s:%s", t->user ? t->user : "", t->password ? t->password : "");
        strbuf out;
        out.append("Basic ");
        base64_append(&out, reinterpret_cast<const unsigned char*>(cred.s), cred.len);
        // Overwrites the joined user and password before the buffer is released.
        memset(cred.s, 0, cred.len);
        cred.release();
        return out.s;
    }
    if (strncasecmp(challenge, "Digest", 6) == 0)
        return digest_value(challenge, t, method, now, rnd);
    ob_error_msg_and_die("no response from server");
}

char* make_authorization(const char* challenge, const http_target* t, int method)
{
    unsigned long r = 0;
    if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r)
        r = static_cast<unsigned long>(monotonic_us());
    // The mask keeps 31 bits, so the number stays non-negative even where long has 32 bits.
    return make_authorization_at(
        challenge, t, method, time(nullptr), static_cast<long>(r & 0x7fffffffUL));
}
