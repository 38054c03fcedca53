// Line parsers of the kernel's /proc/net tables (route, ipv6_route, tcp/udp/
// raw and their IPv6 forms, unix, arp).  Each takes one line as read and
// fills a record; the texts are bounded by the record's buffers.  The kernel
// prints 32-bit words in host order, so addresses are read as words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <netinet/in.h>

// Opens a /proc/net table for reading with a large buffer: the kernel walks
// its tables again for every read, and stdio would read /proc in 1 KiB steps.
// The buffer is shared: close a table (fclose) before opening the next.
FILE* procnet_fopen(const char* path);

struct route_line {
    char iface[64];
    uint32_t dst, gw, mask; // network order, as in s_addr
    uint32_t flags;
    int refcnt, use, metric, mtu, window, irtt;
};
// Number of fields read (11 for a whole line), or -1 for an empty line.
int parse_route_line(const char* line, route_line* r);

struct route6_line {
    char dst[33], gw[33];
    unsigned dst_len, src_len, metric, refcnt, use, flags;
    char iface[64];
};
// Number of fields read (9 for a whole line), or -1 for an empty line.
int parse_route6_line(const char* line, route6_line* r);
// The 32 hex digits of ADDR with ':' after every 4: 39 characters and a NUL.
void route6_address_text(const char* hex32, char out[40]);

struct inet_line {
    int family; // AF_INET or AF_INET6
    in6_addr local, remote; // IPv4 in the first word
    unsigned local_port, remote_port, state;
    unsigned long txq, rxq;
};
// Fields of a tcp/udp/raw line; at least 10 make a usable line.
int parse_inet_line(const char* line, inet_line* r);

struct unix_line {
    unsigned long refcnt, proto, flags;
    unsigned type, state;
    unsigned long long inode;
    const char* path; // into the line, the line end removed; "" when none
};
// Fields of a unix line (at least 7 make a usable line).  LINE is changed:
// its line end is cut.
int parse_unix_line(char* line, unix_line* r);

struct arp_line {
    char ip[100], hwa[100], mask[100], dev[100];
    unsigned type, flags;
};
// Fields of an arp line; fewer than 4 end the table.
int parse_arp_line(const char* line, arp_line* r);
