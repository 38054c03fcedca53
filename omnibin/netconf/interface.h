// The interface display of ifconfig and the address-family and hardware-type
// tables shared by ifconfig and arp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>

// The texts of both tables are held in the rows, not pointed to, so that
// they need few relocations at start.
struct aftype {
    char name[8];
    char title[16];
    int af;
    int alen;
};

struct hwtype {
    const char* name;
    const char* title;
    int type; // -1: any type not in the table
    int alen;
    // Text of a hardware address (static buffer); null: the type has no print form.
    const char* (*print)(const unsigned char* addr);
    // Parses TEXT into SA (family set to the type); 0 on success, -1 on a bad text.
    int (*input)(const char* text, sockaddr* sa);
    bool suppress_null_addr;
};

const aftype* get_aftype(const char* name);
const hwtype* get_hwtype(const char* name);
// The entry of type TYPE; the "unspec" entry for any type not in the table.
const hwtype* get_hwntype(int type);

// Six groups of one or two hex digits separated by ':' into MAC; 0 or -1.
int parse_mac(const char* text, unsigned char mac[6]);

// Longest interface name the kernel accepts.
constexpr int IFNAME_MAX = 15;
// Ends through the failure exit when NAME cannot be an interface name.
void check_ifname_or_die(const char* name);
// Copies at most IFNAME_MAX characters of SRC and a NUL into DST.
void copy_ifname(char* dst, const char* src);

struct user_net_device_stats {
    unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
    uint32_t rx_errors, tx_errors, rx_dropped, tx_dropped;
    uint32_t rx_fifo_errors, rx_frame_errors, rx_compressed, rx_multicast;
    uint32_t tx_fifo_errors, collisions, tx_carrier_errors, tx_compressed;
};

struct interface_map {
    unsigned long mem_start, mem_end;
    uint16_t base_addr;
    uint8_t irq, dma, port;
};

struct interface {
    interface* next;
    char name[IFNAME_MAX + 1];
    uint16_t flags;
    int type;
    // SIOCGIFHWADDR gives 14 bytes; the rest stays zero for the 16-byte print form.
    unsigned char hwaddr[16];
    int metric, mtu, tx_queue_len;
    interface_map map;
    bool has_ip;
    sockaddr addr, dstaddr, broadaddr, netmask;
    bool statistics_valid;
    user_net_device_stats stats;
};

// /proc/net/dev layouts, chosen by its second header line.
enum procnetdev_format { PND_PACKETS_ONLY = 1, PND_BYTES = 2, PND_COMPRESSED = 3 };
int procnetdev_version(const char* header2);
// One line of /proc/net/dev: the name (null when longer than IFNAME_MAX or
// the line has no ':') into NAME, the counters into STATS (missing ones 0).
const char* procnetdev_parse(
    char* line, int format, char name[IFNAME_MAX + 1], user_net_device_stats* stats);

// The block of one interface, as ifconfig shows it.
void print_interface_block(const interface* ife, FILE* out);
// "X bytes:%llu (%llu.%u %sB)" with the count in binary units.
void print_bytes(FILE* out, unsigned long long n);

// Shows IFNAME (whatever its state), or every interface that is up (all with
// SHOW_ALL) when IFNAME is null.  0 on success, 1 when the list or an
// interface's flags cannot be read.
int display_interfaces(const char* ifname, bool show_all);
