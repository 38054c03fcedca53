// Line parsers of the /proc/net tables.
#include "netconf/procnet.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

bool blank(const char* line)
{
    for (; *line; line++)
        if (*line != ' ' && *line != '\t' && *line != '\n' && *line != '\r')
            return false;
    return true;
}

} // namespace

int parse_route_line(const char* line, route_line* r)
{
    *r = {};
    if (blank(line))
        return -1;
    return sscanf(line, "%63s%x%x%X%d%d%d%x%d%d%d", r->iface, &r->dst, &r->gw, &r->flags,
        &r->refcnt, &r->use, &r->metric, &r->mask, &r->mtu, &r->window, &r->irtt);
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
