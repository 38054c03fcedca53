// The FTP client's reply parsers (pure; also used by the unit tests and the
// fuzzer) and the control connection.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t FTP_LINE_MAX = 510; // one reply line kept

// Multi-line state of one reply: 0 outside a "NNN-" block, else its code.
struct ftp_reply_state {
    int open_code;
};

// One reply line (without its line end).  Returns the code when LINE ends the
// reply ("NNN " or "NNN" alone outside a multi-line block, or "NNN " of the
// block's own code), -1 for a line to skip (continuation lines, text).
int ftp_reply_line(ftp_reply_state* st, const char* line);

// The port of a 227 reply: the last two numbers before the last ")" (each
// 0 to 255); of a 229 reply: the number between the last two "|" (0 to
// 65535).  -1 for anything else.
int ftp_parse_pasv(const char* reply);
int ftp_parse_epsv(const char* reply);

// The size of a 213 reply: the decimal number after the code; -1 when it is
// missing, negative or not a number.
int64_t ftp_parse_size(const char* reply);
