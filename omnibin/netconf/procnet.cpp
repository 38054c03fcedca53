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

bool parse_hex_address(const char* hex, inet_line* r, in6_addr* out)
{
    size_t n = strlen(hex);
    *out = {};
    if (n <= 8) {
        unsigned w;
        if (sscanf(hex, "%X", &w) != 1)
            return false;
        r->family = AF_INET;
        out->s6_addr32[0] = w;
        return true;
    }
    unsigned w[4];
    if (n != 32 || sscanf(hex, "%08X%08X%08X%08X", &w[0], &w[1], &w[2], &w[3]) != 4)
        return false;
    r->family = AF_INET6;
    for (int i = 0; i < 4; i++)
        out->s6_addr32[i] = w[i];
    return true;
}

} // namespace

int parse_inet_line(const char* line, inet_line* r)
{
    *r = {};
    char local[65], remote[65], more[513];
    int slot, uid, timeout;
    unsigned timer_run;
    unsigned long time_len, retr;
    long inode;
    int n = sscanf(line,
        "%d: %64[0-9A-Fa-f]:%X %64[0-9A-Fa-f]:%X %X %lX:%lX %X:%lX %lX %d %d %ld %512s", &slot,
        local, &r->local_port, remote, &r->remote_port, &r->state, &r->txq, &r->rxq, &timer_run,
        &time_len, &retr, &uid, &timeout, &inode, more);
    if (n < 10)
        return n < 0 ? 0 : n;
    if (!parse_hex_address(local, r, &r->local))
        return 0;
    int family = r->family;
    if (!parse_hex_address(remote, r, &r->remote) || r->family != family)
        return 0;
    return n;
}

int parse_unix_line(char* line, unix_line* r)
{
    *r = {};
    char* end = strchr(line, '\n');
    if (end)
        *end = '\0';
    unsigned long long address;
    int path_at = 0;
    int n = sscanf(line, "%llx: %lX %lX %lX %X %X %llu %n", &address, &r->refcnt, &r->proto,
        &r->flags, &r->type, &r->state, &r->inode, &path_at);
    if (n < 7)
        return n < 0 ? 0 : n;
    r->path = line + path_at;
    return n;
}

int parse_arp_line(const char* line, arp_line* r)
{
    *r = {};
    return sscanf(
        line, "%99s 0x%x 0x%x %99s %99s %99s", r->ip, &r->type, &r->flags, r->hwa, r->mask, r->dev);
}
