// FTP reply parsing.
#include "transfer/ftp.h"

#include <cstring>

namespace {

// Turns single FTP reply lines into a code, a port or a size, without any I/O. ftp_reply_line runs
// first, line by line, until it returns the code that ends the reply; the caller then hands that
// same last line to the parser that fits the code. The parsers return -1 for malformed text, so 0
// remains a valid result.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

int ftp_reply_line(ftp_reply_state* st, const char* line)
{
    if (!is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]))
        return -1;
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    char fourth = line[3];
    if (st->open_code) {
        // In a block opened by "230-Hello", "230 Done" ends the reply, while "230-More", a bare
        // "230" and "331 x" are skipped.
        if (code == st->open_code && fourth == ' ') {
            st->open_code = 0;
            return code;
        }
        return -1;
    }
    if (fourth == '-') {
        st->open_code = code;
        return -1;
    }
    if (fourth == ' ' || fourth == '\0')
        return code;
    return -1;
}

int ftp_parse_pasv(const char* reply)
{
    const char* close = strrchr(reply, ')');
    const char* end = close ? close : reply + strlen(reply);
    // the last two numbers before END, separated by a comma
    int nums[2];
    const char* p = end;
    // Reads backwards, low byte first: "(...,19,137)" sets nums[1] to 137, then nums[0] to 19,
    // giving port 19 * 256 + 137 = 5001.
    for (int k = 1; k >= 0; k--) {
        const char* digits_end = p;
        while (p > reply && is_digit(p[-1]))
            p--;
        if (p == digits_end || digits_end - p > 3)
            return -1;
        int v = 0;
        for (const char* q = p; q < digits_end; q++)
            v = v * 10 + (*q - '0');
        if (v > 255)
            return -1;
        nums[k] = v;
        if (k == 1) {
            if (p == reply || p[-1] != ',')
                return -1;
            p--;
        }
    }
    return nums[0] * 256 + nums[1];
}

int ftp_parse_epsv(const char* reply)
{
    const char* last = strrchr(reply, '|');
    if (!last)
        return -1;
    const char* prev = last;
    while (prev > reply && prev[-1] != '|')
        prev--;
    // Either there is no earlier bar or nothing stands between the two; for "(|||6446|)" prev
    // rests on the first 6.
    if (prev == reply || prev == last)
        return -1;
    int v = 0;
    for (const char* p = prev; p < last; p++) {
        if (!is_digit(*p) || v > 65535)
            return -1;
        v = v * 10 + (*p - '0');
    }
    return v > 65535 ? -1 : v;
}

int64_t ftp_parse_size(const char* reply)
{
    const char* p = reply;
    if (strlen(p) < 4)
        return -1;
    p += 4;
    while (*p == ' ')
        p++;
    if (!is_digit(*p))
        return -1;
    int64_t v = 0;
    for (; is_digit(*p); p++) {
        // Tested before multiplying, so v * 10 + 9 cannot exceed INT64_MAX.
        if (v > (INT64_MAX - 9) / 10)
            return -1;
        v = v * 10 + (*p - '0');
    }
    while (*p == ' ' || *p == '\r' || *p == '\n')
        p++;
    return *p ? -1 : v;
}
