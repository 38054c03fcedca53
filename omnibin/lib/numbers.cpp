// Number parsers.  They follow the 32-bit target's rules on every host: an
// unsigned value above 4294967295 is an overflow of the conversion, a signed
// one outside -2147483648..2147483647 likewise.
#include "ob_messages.h"
#include "ob_numbers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr unsigned long long U32_MAX = 0xFFFFFFFFull;

// Unsigned parse with the range messages; base 10 unless given.
uint32_t parse_unsigned(const char* s, int base, uint32_t lower, uint32_t upper)
{
    // Plain decimal digits, the common case, are read here; strtoull reads
    // the rest (and the loader binds it only then).
    uint64_t v = 0;
    const char* p = s;
    if (base == 10)
        while (*p >= '0' && *p <= '9' && v <= U32_MAX)
            v = v * 10 + (uint64_t)(*p++ - '0');
    if (p != s && *p == '\0' && v <= U32_MAX) {
        if (v < lower || v > upper)
            ob_error_msg_and_die("number %s is not in %llu..%llu range", s,
                (unsigned long long)lower, (unsigned long long)upper);
        return (uint32_t)v;
    }
    unsigned char c = (unsigned char)s[0];
    if (c == '-' || c == '+' || isspace(c))
        ob_error_msg_and_die("invalid number '%s'", s);
    int saved = errno;
    errno = 0;
    char* end;
    v = strtoull(s, &end, base);
    bool bad = errno == ERANGE || v > U32_MAX || end == s || *end != '\0';
    errno = saved;
    if (bad)
        ob_error_msg_and_die("invalid number '%s'", s);
    if (v < lower || v > upper)
        ob_error_msg_and_die("number %s is not in %llu..%llu range", s, (unsigned long long)lower,
            (unsigned long long)upper);
    return (uint32_t)v;
}

} // namespace

uint32_t xatoul_range(const char* s, uint32_t lower, uint32_t upper)
{
    return parse_unsigned(s, 10, lower, upper);
}

uint32_t xatoul(const char* s)
{
    return parse_unsigned(s, 10, 0, 0xFFFFFFFFu);
}

uint16_t xatou16(const char* s)
{
    return (uint16_t)parse_unsigned(s, 10, 0, 65535);
}

int32_t xatoi_u(const char* s)
{
    return (int32_t)parse_unsigned(s, 10, 0, 2147483647);
}

int32_t xstrtol_range(const char* s, int base, int32_t lower, int32_t upper)
{
    const char* digits = s;
    bool negative = false;
    if (*s == '-' || *s == '+') {
        negative = *s == '-';
        digits++;
    }
    uint32_t magnitude = parse_unsigned(digits, base, 0, negative ? 2147483648u : 2147483647u);
    long long v = negative ? -(long long)magnitude : (long long)magnitude;
    if (v < lower || v > upper)
        ob_error_msg_and_die(
            "number %s is not in %lld..%lld range", s, (long long)lower, (long long)upper);
    return (int32_t)v;
}

// The errno-style conversions: a caller that finds errno non-zero knows the
// text is not a plain number.
namespace {

template<bool Signed>
long long errno_convert(const char* s, char** endp, int base, long long all_ones)
{
    unsigned char c0 = (unsigned char)s[0];
    if (!(isalnum(c0) || (Signed && c0 == '-'))) {
        errno = ERANGE;
        if (endp)
            *endp = (char*)s;
        return all_ones;
    }
    errno = 0;
    char* end;
    long long v;
    if (Signed) {
        v = strtoll(s, &end, base);
        if (errno == ERANGE || v > 2147483647ll || v < -2147483648ll) {
            errno = ERANGE;
            v = v < 0 ? -2147483648ll : 2147483647ll;
        }
    } else {
        unsigned long long u = strtoull(s, &end, base);
        if (errno == ERANGE || u > U32_MAX) {
            errno = ERANGE;
            u = U32_MAX;
        }
        v = (long long)u;
    }
    if (endp)
        *endp = end;
    // Only look behind the stop position when something was converted.
    if (end > s && end[-1] == '-') {
        errno = ERANGE;
        return all_ones;
    }
    if (*end) {
        if (isalnum((unsigned char)*end) || errno) {
            errno = ERANGE;
            return all_ones;
        }
        errno = EINVAL;
    }
    return v;
}

} // namespace

uint32_t ob_strtoul(const char* s, char** end, int base)
{
    return (uint32_t)errno_convert<false>(s, end, base, 0xFFFFFFFFll);
}

int32_t ob_strtol(const char* s, char** end, int base)
{
    return (int32_t)errno_convert<true>(s, end, base, -1);
}
