// The transfer clients' parsers and Authorization values: HTTP heads, chunk
// sizes, Location values, challenges, Digest and Basic, FTP replies.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "ob_messages.h"
#include "transfer/ftp.h"
#include "transfer/http.h"
#include "transfer/http_auth.h"

using ::testing::ExitedWithCode;

namespace {

TEST(TransferHttp, HeaderLines)
{
    struct Case {
        const char* line;
        int result;
        const char* name;
        const char* value;
    } const cases[] = {
        {"Content-Length: 12\r\n", 1, "content-length", "12"},
        {"X.Y-z:\t  v a l \r\n", 1, "x.y-z", "v a l "},
        {"Location:/a\n", 1, "location", "/a"},
        {"\r\n", 0, nullptr, nullptr},
        {"\r\r\n", 0, nullptr, nullptr},
        {"\n", 0, nullptr, nullptr},
        {"X_Bad: 1\r\n", -1, nullptr, nullptr}, // "_" is not a header name byte
        {"no colon\r\n", -1, nullptr, nullptr},
        {": empty name\r\n", -1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::string buf = c.line;
        char *n = nullptr, *v = nullptr;
        EXPECT_EQ(http_parse_header(buf.data(), &n, &v), c.result) << c.line;
        if (c.result == 1) {
            EXPECT_STREQ(n, c.name);
            EXPECT_STREQ(v, c.value);
        }
    }
}

TEST(TransferHttp, StatusChunkAndLength)
{
    EXPECT_EQ(http_status_of("HTTP/1.1 206 Partial"), 206);
    EXPECT_EQ(http_status_of("HTTP/1.0 100\r\n"), 100);
    EXPECT_EQ(http_status_of("garbage"), 0);
    struct Chunk {
        const char* line;
        int64_t size;
    } const chunks[] = {
        {"1a\r\n", 26},
        {"0\r\n", 0},
        {"FF;name=v\r\n", 255},
        {"10 \r\n", 16},
        {"7fffffffffffffff\r\n", INT64_MAX},
        {"ffffffffffffffff\r\n", -1},
        {"zz\r\n", -1},
        {"\r\n", -1},
        {"12x\r\n", -1},
        {"-1\r\n", -1},
    };
    for (const Chunk& c : chunks)
        EXPECT_EQ(http_parse_chunk_size(c.line), c.size) << c.line;
    EXPECT_EQ(http_parse_length("123"), 123);
    EXPECT_EQ(http_parse_length("-5"), -1);
    EXPECT_EQ(http_parse_length("12a"), -1);
    EXPECT_EQ(http_parse_length("99999999999999999999"), -1);
}

struct Target {
    http_target t {};
    Target()
    {
        t.host = strdup("h");
        t.name = strdup("h");
        t.path = strdup("/old");
        t.port = 80;
        t.host_override = "override";
    }
    ~Target()
    {
        free(t.host);
        free(t.name);
        free(t.path);
        free(t.user);
    }
};

TEST(TransferHttp, LocationValues)
{
    struct Case {
        const char* value;
        int result;
        const char* host;
        const char* name;
        const char* path;
        int port;
        bool tls;
    } const cases[] = {
        {"/new/x", 1, "h", "h", "/new/x", 80, false},
        {"/a#frag", 1, "h", "h", "/a", 80, false},
        {"http://g:8080/x", 2, "g", "g", "/x", 8080, false},
        {"https://g/x?q", 2, "g", "g", "/x?q", 443, true},
        {"HTTP://g?q", 2, "g", "g", "/?q", 80, false},
        {"http://g#f", 2, "g", "g", "/", 80, false},
        {"http://g", 2, "g", "g", "/", 80, false},
        {"http://[::1]:81/p", 2, "[::1]", "::1", "/p", 81, false},
        {"http://u:p@g/x", 2, "g", "g", "/x", 80, false},
        {"ftp://g/x", -1, "h", "h", "/old", 80, false},
        {"new/x", -1, "h", "h", "/old", 80, false},
        {"http://g:0/", -1, "h", "h", "/old", 80, false},
        {"http://g:x/", -1, "h", "h", "/old", 80, false},
        {"http://:80/", -1, "h", "h", "/old", 80, false},
        {"http://[::1/", -1, "h", "h", "/old", 80, false},
    };
    for (const Case& c : cases) {
        Target tt;
        EXPECT_EQ(http_apply_location(&tt.t, c.value), c.result) << c.value;
        EXPECT_STREQ(tt.t.host, c.host) << c.value;
        EXPECT_STREQ(tt.t.name, c.name) << c.value;
        EXPECT_STREQ(tt.t.path, c.path) << c.value;
        EXPECT_EQ(tt.t.port, c.port) << c.value;
        EXPECT_EQ(tt.t.tls, c.tls) << c.value;
        // -D stays with the first host only
        EXPECT_EQ(tt.t.host_override != nullptr, c.result != 2) << c.value;
    }
    Target tt;
    http_apply_location(&tt.t, "http://a@b:c@g/x");
    EXPECT_STREQ(tt.t.user, "a@b:c"); // the part before the last "@"
}

TEST(TransferHttp, ChallengeChoice)
{
    char neg[] = "Negotiate", sha[] = "Digest realm=\"r\", algorithm=SHA-256, nonce=\"n\"",
         md5[] = "Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5-sess\"",
         plain[] = "Digest realm=\"r\", nonce=\"n\"", basic[] = "Basic realm=\"r\"";
    char* a[] = {neg, sha, md5, basic};
    EXPECT_EQ(http_pick_challenge(a, 4), md5);
    char* b[] = {neg, sha, basic};
    EXPECT_EQ(http_pick_challenge(b, 3), basic);
    char* c[] = {neg, sha};
    EXPECT_EQ(http_pick_challenge(c, 2), neg); // make_authorization reports it
    char* d[] = {basic, plain};
    EXPECT_EQ(http_pick_challenge(d, 2), plain);
}

struct Creds {
    http_target t {};
    std::string user, pass, path;
    Creds(const char* u, const char* p, const char* path_)
        : user(u)
        , pass(p)
        , path(path_)
    {
        t.user = user.data();
        t.password = pass.c_str();
        t.path = path.data();
    }
};

std::string auth(const char* challenge, const Creds& c, int method = HTTP_GET)
{
    char* v = make_authorization_at(challenge, &c.t, method, 1000, 42);
    std::string s = v;
    free(v);
    return s;
}

TEST(TransferAuth, Basic)
{
    applet_name = "wget";
    EXPECT_EQ(auth("Basic realm=\"x\"", Creds("a", "b", "/")), "Basic YTpi");
    EXPECT_EQ(
        auth("basic", Creds("Aladdin", "open sesame", "/")), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    std::string longuser(300, 'u');
    std::string v = auth("Basic", Creds(longuser.c_str(), "p", "/"));
    EXPECT_EQ(v.size(), 6 + (302 + 2) / 3 * 4); // nothing cut
}

TEST(TransferAuth, DigestExactValues)
{
    applet_name = "wget";
    Creds c("a", "b", "/x");
    // qop=auth with opaque; values checked against RFC 7616's formulas
    EXPECT_EQ(auth("Digest realm=\"gw\", nonce=\"n0nce\", qop=\"auth,auth-int\", opaque=\"op\"", c),
        "Digest username=\"a\", realm=\"gw\", nonce=\"n0nce\", uri=\"/x\", nc=00000001, "
        "cnonce=\"a0780b60061a708e135f8f8a50497686\", qop=\"auth\", algorithm=\"MD5\", "
        "opaque=\"op\", response=\"817881dccb4067f527f500121f4e7af7\"");
    EXPECT_EQ(auth("Digest realm=gw,nonce=n0nce", c),
        "Digest username=\"a\", realm=\"gw\", nonce=\"n0nce\", uri=\"/x\", algorithm=\"MD5\", "
        "response=\"ebad727992dd01aa604af9e0857fee77\"");
    EXPECT_EQ(auth("Digest realm=\"gw\", nonce=\"n0nce\", qop=auth, algorithm=MD5-sess", c),
        "Digest username=\"a\", realm=\"gw\", nonce=\"n0nce\", uri=\"/x\", nc=00000001, "
        "cnonce=\"a0780b60061a708e135f8f8a50497686\", qop=\"auth\", algorithm=\"MD5-sess\", "
        "response=\"6a93ff9cfc8a48fe184be561067b7158\"");
    // a repeated field keeps its first value; quotes in values are escaped
    std::string v = auth("Digest realm=\"gw\", realm=\"other\", nonce=\"n0nce\"", c);
    EXPECT_NE(v.find("realm=\"gw\""), std::string::npos);
    Creds q("a\"b\\", "p", "/");
    v = auth("Digest realm=\"r\\\"q\", nonce=\"n\"", q);
    EXPECT_EQ(v.rfind("Digest username=\"a\\\"b\\\\\", realm=\"r\\\"q\", ", 0), 0u) << v;
}

TEST(TransferAuth, DigestFailures)
{
    applet_name = "wget";
    Creds c("a", "b", "/x");
    xfunc_error_retval = 244;
    EXPECT_EXIT(auth("Digest nonce=\"n\"", c), ExitedWithCode(244), "wget: lack fields\n");
    EXPECT_EXIT(auth("Negotiate", c), ExitedWithCode(244), "wget: no response from server\n");
    EXPECT_EXIT(auth("Digest realm=\"r\", ", c), ExitedWithCode(244), "wget: syntax error\n");
    EXPECT_EXIT(auth("Digest realm=", c), ExitedWithCode(244), "wget: syntax error\n");
    std::string big = "Digest realm=\"" + std::string(128, 'r') + "\", nonce=n";
    EXPECT_EXIT(auth(big.c_str(), c), ExitedWithCode(244), "wget: parse auth header error\n");
    std::string ok = "Digest realm=\"" + std::string(127, 'r') + "\", nonce=n";
    EXPECT_NE(auth(ok.c_str(), c).find(std::string(127, 'r')), std::string::npos);
}

TEST(TransferFtp, ReplyLines)
{
    ftp_reply_state st {};
    EXPECT_EQ(ftp_reply_line(&st, "220 ready"), 220);
    EXPECT_EQ(ftp_reply_line(&st, "226"), 226);
    EXPECT_EQ(ftp_reply_line(&st, "hello"), -1);
    EXPECT_EQ(ftp_reply_line(&st, "22 x"), -1);
    // a multi-line reply ends only at its own code's final line
    EXPECT_EQ(ftp_reply_line(&st, "230-welcome"), -1);
    EXPECT_EQ(ftp_reply_line(&st, "331 not the end"), -1);
    EXPECT_EQ(ftp_reply_line(&st, "text"), -1);
    EXPECT_EQ(ftp_reply_line(&st, "230 done"), 230);
    EXPECT_EQ(ftp_reply_line(&st, "150 next"), 150);
}

TEST(TransferFtp, PassiveAndSize)
{
    EXPECT_EQ(ftp_parse_pasv("227 Entering Passive Mode (10,9,8,7,4,1)."), 1025);
    EXPECT_EQ(ftp_parse_pasv("227 =127,0,0,1,117,48"), 30000);
    EXPECT_EQ(ftp_parse_pasv("227 (1,2,3,4,256,1)"), -1);
    EXPECT_EQ(ftp_parse_pasv("227 (1,2,3,4,5)x)"), -1);
    EXPECT_EQ(ftp_parse_pasv("227 nothing"), -1);
    EXPECT_EQ(ftp_parse_epsv("229 Entering Extended Passive Mode (|||6446|)"), 6446);
    EXPECT_EQ(ftp_parse_epsv("229 (|||65536|)"), -1);
    EXPECT_EQ(ftp_parse_epsv("229 (||||)"), -1);
    EXPECT_EQ(ftp_parse_epsv("229 (|||12a|)"), -1);
    EXPECT_EQ(ftp_parse_size("213 3000000000"), 3000000000LL);
    EXPECT_EQ(ftp_parse_size("213 -1"), -1);
    EXPECT_EQ(ftp_parse_size("213 12x"), -1);
    EXPECT_EQ(ftp_parse_size("213"), -1);
}

} // namespace
