// Line parsers of the /proc/net tables.
#include "netconf/procnet.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

// 64 KiB: netstat over 10,000 sockets reads its tables in about a quarter of
// the time that 4 KiB reads take.
char procnet_buf[65536];

bool blank(const char* line)
{
    for (; *line; line++)
        if (*line != ' ' && *line != '\t' && *line != '\n' && *line != '\r')
            return false;
    return true;
}

} // namespace

FILE* procnet_fopen(const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f)
        return nullptr;
    setvbuf(f, procnet_buf, _IOFBF, sizeof procnet_buf);
    return f;
}

namespace {

const char* skip_blanks(const char* p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        p++;
    return p;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)(c | 0x20);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One hexadecimal field (as %x reads it, wrapping to 32 bits); false when
// there is none.
bool hex_field(const char** pp, uint32_t* out)
{
    const char* p = skip_blanks(*pp);
    if (p[0] == '0' && (p[1] | 0x20) == 'x' && hex_digit(p[2]) >= 0)
        p += 2;
    uint32_t v = 0;
    const char* start = p;
    for (int d; (d = hex_digit(*p)) >= 0; p++)
        v = v * 16 + (uint32_t)d;
    if (p == start)
        return false;
    *out = v;
    *pp = p;
    return true;
}

// One signed decimal field (as %d reads it, wrapping to 32 bits).
bool dec_field(const char** pp, int* out)
{
    const char* p = skip_blanks(*pp);
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    uint32_t v = 0;
    const char* start = p;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (uint32_t)(*p - '0');
    if (p == start)
        return false;
    *out = (int)(negative ? 0u - v : v);
    *pp = p;
    return true;
}

} // namespace

// The hot path of a 10,000-route table: by hand, as "%63s%x%x%X%d%d%d%x%d%d%d".
int parse_route_line(const char* line, route_line* r)
{
    *r = {};
    if (blank(line))
        return -1;
    const char* p = skip_blanks(line);
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && p[n] != '\n' && p[n] != '\r' && p[n] != '\v' &&
        p[n] != '\f' && n < sizeof r->iface - 1)
        n++;
    memcpy(r->iface, p, n);
    r->iface[n] = '\0';
    p += n;
    uint32_t* hex[] = {&r->dst, &r->gw, &r->flags};
    int fields = 1;
    for (uint32_t* h : hex) {
        if (!hex_field(&p, h))
            return fields;
        fields++;
    }
    int* dec[] = {&r->refcnt, &r->use, &r->metric};
    for (int* d : dec) {
        if (!dec_field(&p, d))
            return fields;
        fields++;
    }
    if (!hex_field(&p, &r->mask))
        return fields;
    fields++;
    int* tail[] = {&r->mtu, &r->window, &r->irtt};
    for (int* d : tail) {
        if (!dec_field(&p, d))
            return fields;
        fields++;
    }
    return fields;
}

int parse_route6_line(const char* line, route6_line* r)
{
    *r = {};
    if (blank(line))
        return -1;
    return sscanf(line, "%32s%x%*s%x%32s%x%x%x%x%63s", r->dst, &r->dst_len, &r->src_len, r->gw,
        &r->metric, &r->refcnt, &r->use, &r->flags, r->iface);
}

void route6_address_text(const char* hex, char out[40])
{
    char* q = out;
    for (int i = 0; i < 32 && hex[i]; i++) {
        if (i && i % 4 == 0)
            *q++ = ':';
        *q++ = hex[i];
    }
    *q = '\0';
}

namespace {

// A cursor that reads the fields of a line as scanf's conversions do: the
// numeric ones skip blanks and take a sign; ordinary characters must match.
struct line_scan {
    const char* p;

    bool literal(char c)
    {
        if (*p != c)
            return false;
        p++;
        return true;
    }

    // %lX (and %X, cut to 32 bits by the caller): digits past the width of
    // an unsigned long give its largest value, as strtoul does.
    bool hex(unsigned long* out)
    {
        const char* q = skip_blanks(p);
        bool negative = *q == '-';
        if (*q == '-' || *q == '+')
            q++;
        if (q[0] == '0' && (q[1] | 0x20) == 'x') {
            // a "0x" with no digit after it reads as 0, the "x" taken
            if (hex_digit(q[2]) < 0) {
                *out = 0;
                p = q + 2;
                return true;
            }
            q += 2;
        }
        const char* start = q;
        unsigned long v = 0;
        bool overflow = false;
        for (int d; (d = hex_digit(*q)) >= 0; q++) {
            if (v > (~0UL >> 4))
                overflow = true;
            v = v * 16 + (unsigned long)d;
        }
        if (q == start)
            return false;
        *out = overflow ? ~0UL : negative ? 0UL - v : v;
        p = q;
        return true;
    }

    bool hex(unsigned* out)
    {
        unsigned long v;
        if (!hex(&v))
            return false;
        *out = (unsigned)v;
        return true;
    }

    // %d or %llu, for fields whose digits are only counted or kept whole.
    bool dec(unsigned long long* out)
    {
        const char* q = skip_blanks(p);
        bool negative = *q == '-';
        if (*q == '-' || *q == '+')
            q++;
        const char* start = q;
        unsigned long long v = 0;
        bool overflow = false;
        for (; *q >= '0' && *q <= '9'; q++) {
            unsigned long long next = v * 10 + (unsigned)(*q - '0');
            if (v > ~0ULL / 10 || next < v * 10)
                overflow = true;
            v = next;
        }
        if (q == start)
            return false;
        *out = overflow ? ~0ULL : negative ? 0ULL - v : v;
        p = q;
        return true;
    }

    // %N[0-9A-Fa-f]: one to N hex digits, no blanks skipped.
    bool hex_run(char* out, size_t n)
    {
        size_t len = 0;
        while (len < n && hex_digit(p[len]) >= 0)
            len++;
        if (!len)
            return false;
        memcpy(out, p, len);
        out[len] = '\0';
        p += len;
        return true;
    }
};

// An address as the kernel prints it: up to 8 hex digits are one IPv4 word,
// 32 are the four words of an IPv6 address.
bool parse_hex_address(const char* hex, size_t n, inet_line* r, in6_addr* out)
{
    *out = {};
    if (n > 8 && n != 32)
        return false;
    r->family = n <= 8 ? AF_INET : AF_INET6;
    for (size_t word = 0; word * 8 < n; word++) {
        uint32_t w = 0;
        for (size_t i = word * 8; i < n && i < word * 8 + 8; i++)
            w = w * 16 + (uint32_t)hex_digit(hex[i]);
        out->s6_addr32[word] = w;
    }
    return true;
}

} // namespace

// As "%d: %64[0-9A-Fa-f]:%X %64[0-9A-Fa-f]:%X %X %lX:%lX %X:%lX ..." reads
// it, by hand: netstat parses a line per socket.  The fields past the tenth
// (retransmits, owner, inode, ...) are not shown, so the count stops there.
int parse_inet_line(const char* line, inet_line* r)
{
    *r = {};
    char local[65], remote[65];
    unsigned long long slot;
    unsigned timer_run;
    unsigned long time_len;
    line_scan s {line};
    int n = 0;
    if (!s.dec(&slot))
        return 0;
    n++;
    if (!s.literal(':'))
        return n;
    s.p = skip_blanks(s.p);
    if (!s.hex_run(local, 64))
        return n;
    n++;
    if (!s.literal(':') || !s.hex(&r->local_port))
        return n;
    n++;
    s.p = skip_blanks(s.p);
    if (!s.hex_run(remote, 64))
        return n;
    n++;
    if (!s.literal(':') || !s.hex(&r->remote_port))
        return n;
    n++;
    if (!s.hex(&r->state))
        return n;
    n++;
    if (!s.hex(&r->txq))
        return n;
    n++;
    if (!s.literal(':') || !s.hex(&r->rxq))
        return n;
    n++;
    if (!s.hex(&timer_run))
        return n;
    n++;
    if (!s.literal(':') || !s.hex(&time_len))
        return n;
    n++;
    if (!parse_hex_address(local, strlen(local), r, &r->local))
        return 0;
    int family = r->family;
    if (!parse_hex_address(remote, strlen(remote), r, &r->remote) || r->family != family)
        return 0;
    return n;
}

// As "%llx: %lX %lX %lX %X %X %llu %n" reads it, by hand.
int parse_unix_line(char* line, unix_line* r)
{
    *r = {};
    char* end = strchr(line, '\n');
    if (end)
        *end = '\0';
    unsigned long address;
    line_scan s {line};
    if (!s.hex(&address))
        return 0;
    if (!s.literal(':'))
        return 1;
    unsigned long* longs[] = {&r->refcnt, &r->proto, &r->flags};
    int n = 1;
    for (unsigned long* field : longs) {
        if (!s.hex(field))
            return n;
        n++;
    }
    if (!s.hex(&r->type))
        return n;
    n++;
    if (!s.hex(&r->state))
        return n;
    n++;
    if (!s.dec(&r->inode))
        return n;
    n++;
    r->path = skip_blanks(s.p);
    return n;
}

int parse_arp_line(const char* line, arp_line* r)
{
    *r = {};
    return sscanf(
        line, "%99s 0x%x 0x%x %99s %99s %99s", r->ip, &r->type, &r->flags, r->hwa, r->mask, r->dev);
}
