// The Authorization value for a WWW-Authenticate challenge: Basic, and Digest
// with MD5 or MD5-sess and qop "auth" or "auth-int".
#pragma once

#include <ctime>

struct http_target;

// A new Authorization value for CHALLENGE (the header value, scheme first) with
// the user, password and path of TARGET; METHOD is HTTP_GET or HTTP_POST.
// Failures end the run ("no response from server", "syntax error",
// "parse auth header error", "lack fields").
char* make_authorization(const char* challenge, const http_target* target, int method);
// The same with the client nonce's time and random number given.
char* make_authorization_at(
    const char* challenge, const http_target* target, int method, time_t t, long r);

// Lower-case hex of 16 digest bytes into OUT (33 bytes).
void md5_hex(const unsigned char digest[16], char out[33]);
