// Interface display: the list from /proc/net/dev (or SIOCGIFCONF), IPv6
// addresses from /proc/net/if_inet6, everything else by socket ioctls; and the
// address-family and hardware-type tables.
#include "netconf/interface.h"
#include "netconf/procnet.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "ob_messages.h"
#include "ob_xfuncs.h"

namespace {

// Builds a name-sorted list of network interfaces, fills its entries through socket ioctls and
// prints them as ifconfig blocks. display_interfaces drives the work: read_procnetdev creates
// entries with their counters, or read_ifconf creates bare ones when /proc/net/dev cannot be
// opened. if_fetch then adds flags, hardware and IPv4 data, and print_interface_block formats the
// result. Entries start zeroed, and the printer takes a zero, an unset address family or a false
// validity flag as absent data. The family and hardware tables and parse_mac are open to other
// callers as well.
constexpr aftype aftypes[] = {
    {"inet", "DARPA Internet", AF_INET, 4},
    {"inet6", "IPv6", AF_INET6, 16},
    {"unspec", "UNSPEC", AF_UNSPEC, 0},
};

// Shared by print_ether and print_unspec, so a returned text lasts only until the next call of
// either. The size fits 16 groups of "XX-" (48 characters) plus the NUL.
char hw_text[3 * 16 + 1];

const char* print_ether(const unsigned char* p)
{
    snprintf(hw_text, sizeof hw_text, "%02X:%02X:%02X:%02X:%02X:%02X", p[0], p[1], p[2], p[3], p[4],
        p[5]);
    return hw_text;
}

// Reads 16 bytes whatever the real address length, so the caller must pass a buffer of at least
// that size; interface::hwaddr has it.
const char* print_unspec(const unsigned char* p)
{
    char* q = hw_text;
    // Each step writes three characters and a NUL, which the next step overwrites. After the last
    // one q is at offset 48, so q[-1] is the trailing dash at offset 47, and the text ends up 47
    // characters long.
    for (int i = 0; i < 16; i++, q += 3)
        snprintf(q, 4, "%02X-", p[i]);
    q[-1] = '\0';
    return hw_text;
}

int input_ether(const char* text, sockaddr* sa)
{
    sa->sa_family = ARPHRD_ETHER;
    return parse_mac(text, reinterpret_cast<unsigned char*>(sa->sa_data));
}

// get_hwntype compares the type numbers, get_hwtype the short names. A null print function leaves
// the HWaddr part out of the display, as for loopback and PPP.
constexpr hwtype hwtypes[] = {
    {"loop", "Local Loopback", ARPHRD_LOOPBACK, 0, nullptr, nullptr, false},
    {"ether", "Ethernet", ARPHRD_ETHER, 6, print_ether, input_ether, false},
    {"ppp", "Point-to-Point Protocol", ARPHRD_PPP, 0, nullptr, nullptr, false},
    {"unspec", "UNSPEC", -1, 0, print_unspec, nullptr, false},
    {"sit", "IPv6-in-IPv4", ARPHRD_SIT, 0, print_unspec, nullptr, true},
};
// Tied to the position of the "unspec" row: inserting or moving rows above it means changing this
// index too.
constexpr const hwtype* hw_unspec = &hwtypes[3];

// Printed in this order.
struct flag_name {
    uint16_t bit;
    // Just fits the longest name, "POINTOPOINT", with 11 characters and the NUL.
    char name[12];
};
constexpr flag_name flag_names[] = {
    {IFF_UP, "UP"},
    {IFF_BROADCAST, "BROADCAST"},
    {IFF_DEBUG, "DEBUG"},
    {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"},
    {IFF_NOTRAILERS, "NOTRAILERS"},
    {IFF_RUNNING, "RUNNING"},
    {IFF_NOARP, "NOARP"},
    {IFF_PROMISC, "PROMISC"},
    {IFF_ALLMULTI, "ALLMULTI"},
    {IFF_SLAVE, "SLAVE"},
    {IFF_MASTER, "MASTER"},
    {IFF_MULTICAST, "MULTICAST"},
};

// Indexed by interface_map::port. print_interface_block checks the port against the literal 7, the
// number of rows here, so both must change together.
constexpr char media_names[][10] = {
    "unknown", "10base2", "10baseT", "AUI", "100baseT", "100baseTX", "100baseFX"};

// Compressed SLIP line types show their compression counters.
constexpr int ARPHRD_CSLIP_ = 257;
constexpr int ARPHRD_CSLIP6_ = 259;

// An address whose ioctl failed is still zeroed, so its family is not AF_INET and it shows as
// "[NONE SET]". The result is the static buffer of inet_ntoa and must be printed before the next
// call.
const char* inet_text(const sockaddr* sa)
{
    if (sa->sa_family != AF_INET)
        return "[NONE SET]";
    sockaddr_in sin;
    memcpy(&sin, sa, sizeof sin);
    return inet_ntoa(sin.sin_addr);
}

// Sorted by name (byte-wise), each name once.
interface* add_interface(interface** list, const char* name)
{
    // pp points at the link to change, not at a node, so inserting at the head, in the middle or
    // at the end takes the same code. Adding "eth1" to eth0, lo passes eth0, stops at lo and links
    // the new node between them.
    interface** pp = list;
    for (; *pp; pp = &(*pp)->next) {
        int c = strcmp((*pp)->name, name);
        // A known name yields the existing entry with its statistics intact; display_interfaces
        // relies on this when it adds the requested name again.
        if (c == 0)
            return *pp;
        if (c > 0)
            break;
    }
    auto* ife = static_cast<interface*>(xzalloc(sizeof(interface)));
    copy_ifname(ife->name, name);
    ife->next = *pp;
    *pp = ife;
    return ife;
}

} // namespace

// DST needs room for IFNAME_MAX + 1 bytes. A longer name is cut silently, which is why
// display_interfaces runs check_ifname_or_die on user input first.
void copy_ifname(char* dst, const char* src)
{
    size_t n = strnlen(src, IFNAME_MAX);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

const aftype* get_aftype(const char* name)
{
    for (const aftype& a : aftypes)
        if (strcmp(a.name, name) == 0)
            return &a;
    return nullptr;
}

const hwtype* get_hwtype(const char* name)
{
    for (const hwtype& h : hwtypes)
        if (strcmp(h.name, name) == 0)
            return &h;
    return nullptr;
}

const hwtype* get_hwntype(int type)
{
    for (const hwtype& h : hwtypes)
        if (h.type == type)
            return &h;
    return hw_unspec;
}

// On failure MAC may already hold the groups read so far, so callers must not use it after -1.
int parse_mac(const char* text, unsigned char mac[6])
{
    const char* p = text;
    for (int i = 0; i < 6; i++) {
        unsigned v = 0;
        int digits = 0;
        // Takes up to three digits so that a group such as "123" is seen as too long and refused,
        // instead of being split after two.
        while (digits < 3 && isxdigit((unsigned char)*p)) {
            // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61), giving
            // 10. For "1f" v goes 1, then 1 * 16 + 15 = 31.
            v = v * 16 + (unsigned)(isdigit((unsigned char)*p) ? *p - '0' : (*p | 0x20) - 'a' + 10);
            p++;
            digits++;
        }
        if (digits == 0 || digits > 2)
            return -1;
        mac[i] = (unsigned char)v;
        // The first five groups must be followed by a colon; after the sixth, the return below
        // demands the end of the text, so trailing characters are refused.
        if (i < 5 && *p++ != ':')
            return -1;
    }
    return *p ? -1 : 0;
}

void check_ifname_or_die(const char* name)
{
    if (strlen(name) > IFNAME_MAX)
        ob_error_msg_and_die("interface name '%s' is too long", name);
}

int procnetdev_version(const char* header2)
{
    // Must be tested before "bytes", because the newest header contains both words and would
    // otherwise be taken for the middle layout.
    if (strstr(header2, "compressed"))
        return PND_COMPRESSED;
    if (strstr(header2, "bytes"))
        return PND_BYTES;
    return PND_PACKETS_ONLY;
}

// Locates the name before the first colon, then maps the columns to fields through a per-layout
// order table. On a null return ST is untouched, though NAME may already have been written.
const char* procnetdev_parse(
    char* line, int format, char name[IFNAME_MAX + 1], user_net_device_stats* st)
{
    char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    char* colon = strchr(p, ':');
    if (!colon || colon == p || colon - p > IFNAME_MAX)
        return nullptr;
    memcpy(name, p, (size_t)(colon - p));
    name[colon - p] = '\0';
    for (char* q = name; *q; q++)
        if (*q == ' ' || *q == '\t')
            return nullptr;

    // The counters in the order of the newest layout; older layouts fill
    // some of them.
    enum : unsigned char {
        // These values are indexes into v[], which has 16 slots, one for each constant.
        RXB,
        RXP,
        RXE,
        RXD,
        RXF,
        RXFR,
        RXC,
        RXM,
        TXB,
        TXP,
        TXE,
        TXD,
        TXF,
        COLL,
        TXCAR,
        TXC
    };
    static constexpr unsigned char compressed[] = {
        RXB, RXP, RXE, RXD, RXF, RXFR, RXC, RXM, TXB, TXP, TXE, TXD, TXF, COLL, TXCAR, TXC};
    static constexpr unsigned char bytes[] = {
        RXB, RXP, RXE, RXD, RXF, RXFR, TXB, TXP, TXE, TXD, TXF, COLL, TXCAR};
    static constexpr unsigned char packets[] = {
        RXP, RXE, RXD, RXF, RXFR, TXP, TXE, TXD, TXF, COLL, TXCAR};
    // Column i of the line goes to slot order[i]. In the PND_BYTES layout, for example, the
    // seventh number (i = 6) is TXB, while in the newest one it is RXC.
    const unsigned char* order = format == PND_COMPRESSED ? compressed
        : format == PND_BYTES                             ? bytes
                                                          : packets;
    size_t want = format == PND_COMPRESSED ? sizeof compressed
        : format == PND_BYTES              ? sizeof bytes
                                           : sizeof packets;
    unsigned long long v[16] = {};
    // Starts right after the colon, so a counter that touches it, as in "eth0:1234", is read
    // correctly.
    p = colon + 1;
    for (size_t i = 0; i < want; i++) {
        char* end;
        unsigned long long x = strtoull(p, &end, 10);
        // A line that ends early stops the loop here, and the remaining counters keep the zero
        // from the initializer.
        if (end == p)
            break;
        v[order[i]] = x;
        p = end;
    }
    // Keeps the low 32 bits, so larger error counts wrap; only the byte and packet counters stay
    // 64 bits wide.
    auto u32 = [](unsigned long long x) { return (uint32_t)x; };
    st->rx_bytes = v[RXB];
    st->rx_packets = v[RXP];
    st->rx_errors = u32(v[RXE]);
    st->rx_dropped = u32(v[RXD]);
    st->rx_fifo_errors = u32(v[RXF]);
    st->rx_frame_errors = u32(v[RXFR]);
    st->rx_compressed = u32(v[RXC]);
    st->rx_multicast = u32(v[RXM]);
    st->tx_bytes = v[TXB];
    st->tx_packets = v[TXP];
    st->tx_errors = u32(v[TXE]);
    st->tx_dropped = u32(v[TXD]);
    st->tx_fifo_errors = u32(v[TXF]);
    st->collisions = u32(v[COLL]);
    st->tx_carrier_errors = u32(v[TXCAR]);
    st->tx_compressed = u32(v[TXC]);
    return name;
}

void print_bytes(FILE* out, unsigned long long n)
{
    static constexpr const char* units[] = {"", "Ki", "Mi", "Gi", "Ti"};
    unsigned long long whole = n;
    unsigned frac = 0;
    int i = 0;
    // Each pass divides by 1024 and keeps one truncated decimal from that division alone. For
    // 1536: 512 * 10 / 1024 = 5 and whole = 1, giving "1.5 KiB". The limit of 4 stops at "Ti", the
    // last unit, so larger counts just grow in front of it.
    while (whole >= 1024 && i < 4) {
        frac = (unsigned)((whole % 1024) * 10 / 1024);
        whole /= 1024;
        i++;
    }
    fprintf(out, "X bytes:%llu (%llu.%u %sB)", n, whole, frac, units[i]);
}

namespace {

// Scans the whole table again for each interface and prints every address whose name matches. When
// the file cannot be opened, the block simply has no inet6 lines.
void print_inet6_lines(const interface* ife, FILE* out)
{
    FILE* f = fopen("/proc/net/if_inet6", "r");
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char g[8][5];
        unsigned index, plen, scope, dad;
        char name[21];
        // The kernel writes the address as 32 hex digits without colons, so it is read as eight
        // groups of four. All 13 conversions (eight groups, four numbers, the name) must succeed,
        // or the line is skipped.
        if (sscanf(line, "%4s%4s%4s%4s%4s%4s%4s%4s %08x %02x %02x %02x %20s", g[0], g[1], g[2],
                g[3], g[4], g[5], g[6], g[7], &index, &plen, &scope, &dad, name) != 13)
            continue;
        if (strcmp(name, ife->name) != 0)
            continue;
        char joined[48];
        // Putting the colons back lets inet_pton read the address, and inet_ntop then gives the
        // short form, such as "::1" for 31 zeros and a 1.
        snprintf(joined, sizeof joined, "%s:%s:%s:%s:%s:%s:%s:%s", g[0], g[1], g[2], g[3], g[4],
            g[5], g[6], g[7]);
        in6_addr a;
        char text[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET6, joined, &a) != 1)
            continue;
        inet_ntop(AF_INET6, &a, text, sizeof text);
        const char* sname;
        // Only the high four bits pick the scope name; the low ones are ignored.
        switch (scope & 0xF0) {
        case 0: sname = "Global"; break;
        case 0x10: sname = "Host"; break;
        case 0x20: sname = "Link"; break;
        case 0x40: sname = "Site"; break;
        case 0x80: sname = "Compat"; break;
        default: sname = "Unknown";
        }
        fprintf(out, "          inet6 addr: %s/%d Scope:%s\n", text, (int)plen, sname);
    }
    fclose(f);
}

} // namespace

void print_interface_block(const interface* ife, FILE* out)
{
    const hwtype* hw = get_hwntype(ife->type);
    fprintf(out, "%-9.16s Link encap:%s  ", ife->name, hw->title);
    bool all_zero = true;
    for (unsigned char c : ife->hwaddr)
        if (c)
            all_zero = false;
    // Only the "sit" row sets suppress_null_addr, so an all-zero address is hidden for that type
    // and printed for the others that have a print function.
    if (hw->print && !(all_zero && hw->suppress_null_addr))
        fprintf(out, "HWaddr %s  ", hw->print(ife->hwaddr));
    if (ife->flags & IFF_PORTSEL) {
        fprintf(out, "Media:%s", ife->map.port < 7 ? media_names[ife->map.port] : "unknown");
        if (ife->flags & IFF_AUTOMEDIA)
            fputs("(auto)", out);
    }
    fputc('\n', out);

    if (ife->has_ip) {
        fprintf(out, "          %s addr:%s ", aftypes[0].name, inet_text(&ife->addr));
        if (ife->flags & IFF_POINTOPOINT)
            fprintf(out, " P-t-P:%s ", inet_text(&ife->dstaddr));
        if (ife->flags & IFF_BROADCAST)
            fprintf(out, " Bcast:%s ", inet_text(&ife->broadaddr));
        fprintf(out, " Mask:%s\n", inet_text(&ife->netmask));
    }
    print_inet6_lines(ife, out);

    fputs("          ", out);
    if (!ife->flags)
        fputs("[NO FLAGS] ", out);
    for (const flag_name& f : flag_names)
        if (ife->flags & f.bit)
            fprintf(out, "%s ", f.name);
    // A metric of 0, which also stands for a failed SIOCGIFMETRIC, is shown as 1.
    fprintf(out, " MTU:%d  Metric:%d\n", ife->mtu, ife->metric ? ife->metric : 1);

    // False for entries that came from SIOCGIFCONF or were added by name only; their block leaves
    // out the counters instead of showing zeros.
    if (ife->statistics_valid) {
        const user_net_device_stats& s = ife->stats;
        bool cslip = ife->type == ARPHRD_CSLIP_ || ife->type == ARPHRD_CSLIP6_;
        fprintf(out, "          RX packets:%llu errors:%lu dropped:%lu overruns:%lu frame:%lu\n",
            s.rx_packets, (unsigned long)s.rx_errors, (unsigned long)s.rx_dropped,
            (unsigned long)s.rx_fifo_errors, (unsigned long)s.rx_frame_errors);
        if (cslip)
            fprintf(out, "             compressed:%lu\n", (unsigned long)s.rx_compressed);
        fprintf(out, "          TX packets:%llu errors:%lu dropped:%lu overruns:%lu carrier:%lu\n",
            s.tx_packets, (unsigned long)s.tx_errors, (unsigned long)s.tx_dropped,
            (unsigned long)s.tx_fifo_errors, (unsigned long)s.tx_carrier_errors);
        fprintf(out, "          collisions:%lu ", (unsigned long)s.collisions);
        if (cslip)
            fprintf(out, "compressed:%lu ", (unsigned long)s.tx_compressed);
        // if_fetch stores -1 when the queue length could not be read, so a real length of 0 is
        // still printed.
        if (ife->tx_queue_len != -1)
            fprintf(out, "txqueuelen:%d ", ife->tx_queue_len);
        fputs("\n          R", out);
        print_bytes(out, s.rx_bytes);
        fputs("  T", out);
        print_bytes(out, s.tx_bytes);
        fputc('\n', out);
    }

    if (ife->map.irq || ife->map.mem_start || ife->map.dma || ife->map.base_addr) {
        fputs("          ", out);
        if (ife->map.irq)
            fprintf(out, "Interrupt:%d ", ife->map.irq);
        if (ife->map.base_addr >= 0x100)
            fprintf(out, "Base address:0x%lx ", (unsigned long)ife->map.base_addr);
        if (ife->map.mem_start)
            fprintf(out, "Memory:%lx-%lx ", ife->map.mem_start, ife->map.mem_end);
        if (ife->map.dma)
            fprintf(out, "DMA chan:%x ", ife->map.dma);
        fputc('\n', out);
    }
    fputc('\n', out);
}

namespace {

constexpr char path_procnetdev[] = "/proc/net/dev";

// The list from SIOCGIFCONF: names only, no statistics.
int read_ifconf(int fd, interface** list)
{
    int len = 960;
    char* buf = nullptr;
    ifconf ifc {};
    for (;;) {
        buf = static_cast<char*>(xrealloc(buf, (size_t)len));
        ifc.ifc_len = len;
        ifc.ifc_buf = buf;
        if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            ob_perror_msg("SIOCGIFCONF");
            free(buf);
            return -1;
        }
        // A completely filled buffer may have cut the list, so it is enlarged and asked again
        // until some room is left over. 960 and 320 are multiples of 40 and 32, the sizes of ifreq
        // on 64-bit and 32-bit Linux, so a full buffer gives exactly ifc_len == len.
        if (ifc.ifc_len < len)
            break;
        len += 320;
    }
    auto* ifr = reinterpret_cast<ifreq*>(buf);
    for (size_t n = 0; n < (size_t)ifc.ifc_len / sizeof(ifreq); n++)
        add_interface(list, ifr[n].ifr_name);
    free(buf);
    return 0;
}

// Returns -1 only when the SIOCGIFCONF fallback fails. A table without its two header lines gives
// an unchanged list and 0.
int read_procnetdev(const char* target, interface** list, int fd)
{
    FILE* f = procnet_fopen(path_procnetdev);
    if (!f) {
        ob_perror_msg("warning: cannot open %s, limiting output", path_procnetdev);
        return read_ifconf(fd, list);
    }
    char line[512];
    // Two header lines; the second tells the layout.
    if (!fgets(line, sizeof line, f) || !fgets(line, sizeof line, f)) {
        fclose(f);
        return 0;
    }
    int format = procnetdev_version(line);
    while (fgets(line, sizeof line, f)) {
        char name[IFNAME_MAX + 1];
        user_net_device_stats st;
        if (!procnetdev_parse(line, format, name, &st))
            continue;
        interface* ife = add_interface(list, name);
        ife->stats = st;
        ife->statistics_valid = true;
        // Nothing after the wanted interface is needed. Entries read before it stay in the list,
        // and display_interfaces skips them by name.
        if (target && strcmp(target, name) == 0)
            break;
    }
    fclose(f);
    return 0;
}

// Only the flags are essential: their failure prints a message and returns false. A failure of any
// later request leaves that field at its default, and the block is still shown.
bool if_fetch(int fd, interface* ife)
{
    ifreq ifr {};
    // The answers share a union inside ifreq, so each one overwrites the last. Clearing and naming
    // the request again keeps old bytes out of the next one.
    auto set_name = [&]() {
        memset(&ifr, 0, sizeof ifr);
        copy_ifname(ifr.ifr_name, ife->name);
    };
    set_name();
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        ob_error_msg("%s: error fetching interface information: %s", ife->name,
            errno == ENODEV ? "Device not found" : strerror(errno));
        return false;
    }
    // ifr_flags is a signed short; the cast keeps its 16 bits without sign extension.
    ife->flags = (uint16_t)ifr.ifr_flags;

    set_name();
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) >= 0) {
        memcpy(ife->hwaddr, ifr.ifr_hwaddr.sa_data, sizeof ifr.ifr_hwaddr.sa_data);
        ife->type = ifr.ifr_hwaddr.sa_family;
    }
    set_name();
    if (ioctl(fd, SIOCGIFMETRIC, &ifr) >= 0)
        ife->metric = ifr.ifr_metric;
    set_name();
    if (ioctl(fd, SIOCGIFMTU, &ifr) >= 0)
        ife->mtu = ifr.ifr_mtu;
    set_name();
    if (ioctl(fd, SIOCGIFMAP, &ifr) >= 0) {
        ife->map.mem_start = ifr.ifr_map.mem_start;
        ife->map.mem_end = ifr.ifr_map.mem_end;
        ife->map.base_addr = ifr.ifr_map.base_addr;
        ife->map.irq = ifr.ifr_map.irq;
        ife->map.dma = ifr.ifr_map.dma;
        ife->map.port = ifr.ifr_map.port;
    }
    set_name();
    ife->tx_queue_len = ioctl(fd, SIOCGIFTXQLEN, &ifr) >= 0 ? ifr.ifr_qlen : -1;

    set_name();
    ifr.ifr_addr.sa_family = AF_INET;
    // Fails when the interface has no IPv4 address; has_ip then stays false and the whole address
    // line is left out.
    if (ioctl(fd, SIOCGIFADDR, &ifr) >= 0) {
        ife->has_ip = true;
        ife->addr = ifr.ifr_addr;
        set_name();
        if (ioctl(fd, SIOCGIFDSTADDR, &ifr) >= 0)
            ife->dstaddr = ifr.ifr_dstaddr;
        set_name();
        if (ioctl(fd, SIOCGIFBRDADDR, &ifr) >= 0)
            ife->broadaddr = ifr.ifr_broadaddr;
        set_name();
        if (ioctl(fd, SIOCGIFNETMASK, &ifr) >= 0)
            ife->netmask = ifr.ifr_netmask;
    }
    return true;
}

} // namespace

int display_interfaces(const char* ifname, bool show_all)
{
    if (ifname)
        check_ifname_or_die(ifname);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        ob_error_msg("error: no inet socket available");
        return 1;
    }
    interface* list = nullptr;
    int status = 0;
    if (read_procnetdev(ifname, &list, fd) < 0) {
        status = 1;
    } else {
        // A named interface missing from the list (an alias) is still asked.
        if (ifname)
            add_interface(&list, ifname);
        for (interface* ife = list; ife; ife = ife->next) {
            if (ifname && strcmp(ife->name, ifname) != 0)
                continue;
            if (!if_fetch(fd, ife)) {
                status = 1;
                // The first interface that cannot be read ends the display; blocks already printed
                // remain, and the list and socket are still released below.
                break;
            }
            // The up-state filter applies only to the plain listing; a name on the command line or
            // show_all overrides it.
            if ((ife->flags & IFF_UP) || show_all || ifname)
                print_interface_block(ife, stdout);
        }
    }
    while (list) {
        interface* next = list->next;
        free(list);
        list = next;
    }
    close(fd);
    return status;
}
