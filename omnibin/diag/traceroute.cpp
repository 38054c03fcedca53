// traceroute: the IPv4 path to a host, by UDP probes (or ICMP echo with -I)
// of growing TTL over a raw socket, answers read on a raw ICMP socket; with
// -D the management files "/var/TRPid" and "/var/TRStats".
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns.h"
#include "icmp_reply.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_numbers.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"
#include "tr_stats.h"

// Traces by sending probes whose TTL rises from the first to the maximum and printing who answers,
// with up to three times per hop going to a results file in management mode. Shared state sits in
// one zeroed block reached through G(). The main function fills it from the options, then opens
// the sockets, builds the packet, lists the interfaces and picks the source, in that order, since
// the later steps write into what the earlier ones made. Per probe, send_probe patches the packet,
// wait_answer matches a reply to it, and answer_probe prints and counts that reply. The counts
// decide whether the next TTL is tried.
OB_USAGE("traceroute",
    "[-FIlnrvxD] [-f 1ST_TTL] [-m MAX_TTL] [-p PORT] [-q PROBES]\n"
    "\t[-s SRC_IP] [-t TOS] [-w WAIT_SEC] [-z PAUSE_MSEC] [-g GATEWAY]\n"
    "\t[-i IFACE] HOST [BYTES]\n"
    "\n"
    "Trace the route to HOST\n"
    "\n"
    "Options:\n"
    "\t-F\tSet the don't fragment bit\n"
    "\t-I\tUse ICMP echo instead of UDP datagrams\n"
    "\t-l\tShow the TTL of each answer\n"
    "\t-n\tDon't resolve names\n"
    "\t-r\tBypass the routing tables\n"
    "\t-d\tAccepted, no effect\n"
    "\t-v\tVerbose\n"
    "\t-x\tDon't compute IP header checksums\n"
    "\t-D\tWrite the results to /var/TRStats\n"
    "\t-f\tFirst TTL (default 1)\n"
    "\t-m\tMaximum TTL (default 30)\n"
    "\t-p\tBase UDP port (default 33434)\n"
    "\t-q\tProbes per hop (default 3)\n"
    "\t-s\tSource address\n"
    "\t-t\tType of service (default 0)\n"
    "\t-w\tWait for an answer (default 5 s)\n"
    "\t-z\tPause between probes (default 0 ms)\n"
    "\t-g\tLoose source route gateway (up to 8)\n"
    "\t-i\tSend through this interface")

namespace {

// The position of a letter here is its bit number in the enum below, and the letters with a colon
// are in the order of the pointers handed to getopt32. A letter added in the middle shifts the
// bits after it, so the string, the enum and that call must change together.
constexpr char tr_opts[] = "FIlnrdvxt:i:m:p:q:s:w:z:f:Dg:";
enum : uint32_t {
    OPT_F = 1 << 0,
    OPT_I = 1 << 1,
    OPT_l = 1 << 2,
    OPT_n = 1 << 3,
    OPT_r = 1 << 4,
    OPT_d = 1 << 5,
    OPT_v = 1 << 6,
    OPT_x = 1 << 7,
    OPT_t = 1 << 8,
    OPT_i = 1 << 9,
    OPT_m = 1 << 10,
    OPT_p = 1 << 11,
    OPT_q = 1 << 12,
    OPT_s = 1 << 13,
    OPT_w = 1 << 14,
    OPT_z = 1 << 15,
    OPT_f = 1 << 16,
    OPT_D = 1 << 17,
    OPT_g = 1 << 18,
};

constexpr int MAX_GATEWAYS = 8;
constexpr int IP_HDR = 20;
constexpr int L4_HDR = 8;
constexpr int PROBE_DATA = 10;
// 20 + 8 + 10 = 38 bytes, the smallest packet without gateways. Of the 10 data bytes, send_probe
// writes the first two and the rest stay zero.
constexpr int MIN_PACKET = IP_HDR + L4_HDR + PROBE_DATA;
constexpr int MAX_PACKET = 32768;
constexpr uint16_t BASE_PORT = 33434;
constexpr unsigned DEFAULT_WAIT = 5;
constexpr unsigned DEFAULT_MAX_TTL = 30;
constexpr unsigned DEFAULT_PROBES = 3;
constexpr size_t RECV_SIZE = 512;
constexpr size_t IFCONF_SIZE = 32768;
constexpr int IPOPT_NOP_BYTE = 1;
constexpr int IPOPT_LSRR_BYTE = 131;
constexpr int IPOPT_MINOFF_BYTE = 4;
constexpr uint16_t IP_DF_BIT = 0x4000;
constexpr int MAX_ADDRS = 8;

struct iface {
    char name[IFNAMSIZ];
    in_addr addr;
};

// Allocated zeroed at the start of the run, so counts such as ngateways and nifaces begin at 0 and
// the unset pointers at null.
struct tr_globals {
    uint8_t* packet;
    int sndsock;
    int rcvsock;
    // Length of the whole IP packet, header included, not of the data alone.
    int packlen;
    int minpacket;
    // Process ID with the top bit set, so always 32768 or more. It serves as UDP source port or
    // ICMP identifier, and as the base of the IP identification field.
    uint16_t ident;
    // Base port; a UDP probe goes to this number plus its sequence number.
    uint16_t port;
    unsigned waittime;
    unsigned max_ttl;
    unsigned first_ttl;
    unsigned nprobes;
    unsigned pausemsecs;
    int tos;
    bool doipcksum;
    int optlen;
    int ngateways;
    in_addr gateways[MAX_GATEWAYS];
    const char* hostname;
    sockaddr_in dest;
    in_addr source;
    const char* source_name;
    // MTU from the latest "fragmentation needed" answer. answer_probe stores it just before
    // print_mark shows it.
    unsigned pmtu;
    uint8_t recvbuf[RECV_SIZE];
    iface* ifaces;
    int nifaces;
    uint32_t opts;
    bool stats_mode;
};

tr_globals& G()
{
    return *static_cast<tr_globals*>(ptr_to_globals);
}

struct resolved {
    const char* name; // h_name (until the next lookup), or the literal
    int count;
    in_addr addrs[MAX_ADDRS];
};

// A dotted text, else an A lookup through the system's DNS client.
resolved resolve4(const char* host)
{
    // A dotted address is taken as it stands, without a lookup, and its name is then the caller's
    // own text. Failure ends the program, so a returned result holds at least one address.
    resolved r {};
    r.name = host;
    if (inet_pton(AF_INET, host, &r.addrs[0]) == 1) {
        r.count = 1;
        return r;
    }
    hostent* h = ZPL_GPL_Gethostbyname(host, AF_INET, nullptr);
    // The length must be 4 because exactly 4 bytes per address are copied below. An empty address
    // list is refused as well, since callers use the first entry unconditionally.
    if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list[0])
        ob_perror_msg_and_die("bad host %s", host);
    r.name = h->h_name; // until the next lookup
    // Addresses beyond the eighth are dropped, which keeps the copy inside the array.
    while (r.count < MAX_ADDRS && h->h_addr_list[r.count]) {
        memcpy(&r.addrs[r.count], h->h_addr_list[r.count], 4);
        r.count++;
    }
    return r;
}

void warn_multiple(const resolved& r)
{
    if (r.count > 1) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &r.addrs[0], dotted, sizeof dotted);
        ob_error_msg("warning: %s has multiple addresses; using %s", r.name, dotted);
    }
}

const char* dotted(in_addr a)
{
    // The text lives in one static buffer that the next call overwrites. Two addresses in one
    // printf therefore need a second buffer, as describe_other has for the source.
    static char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Fills the table that choose_source searches for -i. Having no usable interface is fatal even
// when -i was not given.
void read_interfaces()
{
    tr_globals& g = G();
    int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    ifconf ifc {};
    ifc.ifc_len = int(IFCONF_SIZE);
    ifc.ifc_buf = (char*)xzalloc(IFCONF_SIZE);
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
        if (errno == EINVAL)
            ob_error_msg_and_die(
                "SIOCGIFCONF: ifreq struct too small (%u bytes)", unsigned(IFCONF_SIZE));
        ob_perror_msg_and_die("SIOCGIFCONF");
    }
    // The kernel has replaced ifc_len with the number of bytes it filled in, so this gives the
    // number of entries returned.
    int n = ifc.ifc_len / int(sizeof(ifreq));
    // Sized for all entries although some may be skipped below. With no entries it still asks for
    // room for one, which avoids a zero-sized allocation.
    g.ifaces = (iface*)xzalloc(sizeof(iface) * size_t(n ? n : 1));
    ifreq* ifr = ifc.ifc_req;
    for (int i = 0; i < n; i++) {
        ifreq req {};
        memcpy(req.ifr_name, ifr[i].ifr_name, IFNAMSIZ);
        if (ioctl(fd, SIOCGIFFLAGS, &req) < 0) {
            // An interface that reports ENXIO is passed over; another error here ends the run.
            if (errno == ENXIO)
                continue;
            ob_perror_msg_and_die("SIOCGIFFLAGS: %.*s", IFNAMSIZ, ifr[i].ifr_name);
        }
        // Interfaces that are down stay out of the table, so naming one with -i ends in "can't
        // find interface".
        if (!(req.ifr_flags & IFF_UP))
            continue;
        memcpy(req.ifr_name, ifr[i].ifr_name, IFNAMSIZ);
        if (ioctl(fd, SIOCGIFADDR, &req) < 0)
            ob_perror_msg_and_die("SIOCGIFADDR: %.*s", IFNAMSIZ, ifr[i].ifr_name);
        iface& f = g.ifaces[g.nifaces++];
        memcpy(f.name, ifr[i].ifr_name, IFNAMSIZ);
        f.name[IFNAMSIZ - 1] = '\0';
        f.addr = ((sockaddr_in*)&req.ifr_addr)->sin_addr;
    }
    free(ifc.ifc_buf);
    close(fd);
    if (!g.nifaces)
        ob_error_msg_and_die("can't find any network interfaces");
}

// The address the kernel would send from towards TO (for the UDP checksum
// when no source was named).
in_addr route_source(in_addr to)
{
    in_addr none {};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return none;
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(BASE_PORT);
    sa.sin_addr = to;
    socklen_t len = sizeof sa;
    // Connecting a UDP socket sends nothing: it makes the kernel choose a route and a local
    // address, which getsockname then writes over the destination in sa. If either call fails, the
    // result is 0.0.0.0.
    if (connect(fd, (sockaddr*)&sa, sizeof sa) < 0 || getsockname(fd, (sockaddr*)&sa, &len) < 0)
        sa.sin_addr = none;
    close(fd);
    return sa.sin_addr;
}

void dump_packet(const uint8_t* p, int len)
{
    printf("[ %d bytes", len);
    int i = 0;
    // Prints two bytes per group and sixteen per line. An odd length leaves one byte over, which
    // is printed after the loop as two digits.
    for (; i + 1 < len; i += 2) {
        if (i % 16 == 0)
            fputs("\n\t", stdout);
        printf(" %04x", get_be16(p + i));
    }
    if (i < len) {
        if (i % 16 == 0)
            fputs("\n\t", stdout);
        printf(" %02x", p[i]);
    }
    puts("]");
}

// Patches the fields that differ between probes into the packet made by build_probe. The source
// address must be in place by now, because both the IP and the UDP checksum cover it.
void send_probe(int seq, int ttl)
{
    tr_globals& g = G();
    uint8_t* ip = g.packet;
    uint8_t* l4 = ip + IP_HDR;
    int l4len = g.packlen - g.optlen - IP_HDR;
    ip[8] = uint8_t(ttl);
    // The sum is cut to 16 bits, so it wraps past 65535 back to 0.
    put_be16(ip + 4, uint16_t(g.ident + seq));
    // The packet is reused, so the previous checksum has to be cleared before the new sum is taken
    // over the header.
    put_be16(ip + 10, 0);
    if (g.doipcksum) {
        uint16_t c = inet_cksum(ip, IP_HDR);
        put_be16(ip + 10, c ? c : 0xFFFF);
    }
    uint8_t* data = l4 + L4_HDR;
    // Sequence number and TTL go into the data before the checksums below, which cover them. A
    // sequence number above 255 keeps its low byte here.
    data[0] = uint8_t(seq);
    data[1] = uint8_t(ttl);
    if (g.opts & OPT_I) {
        put_be16(l4 + 6, uint16_t(seq));
        put_be16(l4 + 2, 0);
        // The ICMP checksum is computed even with -x, which turns off the IP and UDP sums.
        uint16_t c = inet_cksum(l4, size_t(l4len));
        put_be16(l4 + 2, c ? c : 0xFFFF);
    } else {
        // The sequence number starts at 1, so with the default base the first probe goes to port
        // 33435 and the second to 33436. wait_answer expects the same sum.
        put_be16(l4 + 2, uint16_t(g.port + seq));
        // With -x the field stays 0, which in UDP over IPv4 means that no checksum was made.
        put_be16(l4 + 6, 0);
        if (g.doipcksum) {
            uint8_t pseudo[12];
            // The UDP checksum also covers a 12-byte pseudo header: source and destination address
            // (8 bytes copied from offset 12), a zero, the protocol and the UDP length.
            memcpy(pseudo, ip + 12, 8);
            pseudo[8] = 0;
            pseudo[9] = IPPROTO_UDP;
            put_be16(pseudo + 10, uint16_t(l4len));
            uint16_t c = inet_cksum(l4, size_t(l4len), inet_sum(pseudo, sizeof pseudo));
            // A computed 0 is sent as 0xFFFF, because 0 would tell the receiver that there is no
            // checksum. The two values are equal in ones' complement arithmetic.
            put_be16(l4 + 6, c ? c : 0xFFFF);
        }
    }
    if (g.opts & OPT_v)
        dump_packet(g.packet, g.packlen);
    ssize_t r =
        sendto(g.sndsock, g.packet, size_t(g.packlen), 0, (sockaddr*)&g.dest, sizeof g.dest);
    // A failed or short send is reported but does not stop the run; the caller still waits for an
    // answer.
    if (r != g.packlen)
        ob_info_msg("wrote %s %d chars, ret=%d", g.hostname, g.packlen, int(r));
}

const char* icmp_name(int type)
{
    // Indexed directly by ICMP type, so the order matters. The width of 17 is the 16 letters of
    // "Dest Unreachable" and its terminator.
    static constexpr char names[][17] = {"Echo Reply", "ICMP 1", "ICMP 2", "Dest Unreachable",
        "Source Quench", "Redirect", "ICMP 6", "ICMP 7", "Echo", "Router Advert", "Router Solicit",
        "Time Exceeded", "Param Problem", "Timestamp", "Timestamp Reply", "Info Request",
        "Info Reply", "Mask Request", "Mask Reply"};
    if (type < 0 || type >= int(sizeof names / sizeof names[0]))
        return "OUT-OF-RANGE";
    return names[type];
}

// Shows a packet that did not answer the current probe, for -v. A packet judged too short is
// reported by size alone, since its headers cannot be read.
void describe_other(const uint8_t* buf, size_t len, const tr_answer& a, in_addr from)
{
    if (a.kind == TR_SHORT) {
        printf("packet too short (%d bytes) from %s\n", int(len), dotted(from));
        return;
    }
    in_addr dst;
    // Offset 16 of the IPv4 header holds the destination address.
    memcpy(&dst, buf + 16, 4);
    char src_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from, src_text, sizeof src_text);
    size_t icmplen = len - a.hlen;
    const uint8_t* icmp = buf + a.hlen;
    printf("\n%d bytes from %s to %s: icmp type %d (%s) code %d\n", int(icmplen), src_text,
        dotted(dst), a.type, icmp_name(a.type), a.code);
    // Dumps the ICMP message in 32-bit words, starting after type, code and checksum. Up to three
    // bytes left at the end are not shown.
    for (size_t i = 4; i + 4 <= icmplen; i += 4)
        printf("%2d: x%8.8x\n", int(i),
            unsigned(get_be16(icmp + i)) << 16 | unsigned(get_be16(icmp + i + 2)));
}

// The name for an answer's source: from the system's resolver, else dotted.
void source_name(in_addr a, char* out, size_t size)
{
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    // NI_NAMEREQD makes the lookup fail when there is no name, instead of returning digits, so the
    // dotted form comes from the fallback.
    if (getnameinfo((sockaddr*)&sa, sizeof sa, out, socklen_t(size), nullptr, 0, NI_NAMEREQD) != 0)
        safe_strncpy(out, dotted(a), size);
}

void print_mark(const tr_answer& a)
{
    // Turns the code of an ICMP unreachable message into its mark. Code 3, port unreachable, is
    // the normal end of a UDP trace and gets no mark unless the answer's own TTL was 1 or less.
    switch (a.code) {
    case 0: fputs(" !N", stdout); break;
    case 1: fputs(" !H", stdout); break;
    case 2: fputs(" !P", stdout); break;
    case 3:
        if (a.ttl <= 1)
            fputs(" !", stdout);
        break;
    case 4: printf(" !F-%d", int(G().pmtu)); break;
    case 5: fputs(" !S", stdout); break;
    case 6:
    case 7: fputs(" !U", stdout); break;
    case 8: fputs(" !I", stdout); break;
    case 9:
    case 13: fputs(" !A", stdout); break;
    case 10:
    case 15: fputs(" !C", stdout); break;
    case 11:
    case 12: fputs(" !T", stdout); break;
    case 14: fputs(" !V", stdout); break;
    default: printf(" !<%d>", a.code); break;
    }
}

// Tallies for one TTL, started afresh for each hop; they decide whether the trace ends there. The
// last address has meaning only once answered is set.
struct hop_count {
    int reached;
    int unreachable;
    bool answered;
    in_addr last;
};

void answer_probe(const tr_answer& a, in_addr from, size_t len, uint64_t rtt_us, unsigned probe,
    tr_hop_result& hop, hop_count& hc, unsigned long& response_ms)
{
    tr_globals& g = G();
    // The router is printed for the first answer of a hop and again when the address changes, so
    // three answers from one router give one name and three times. When several routers answer,
    // the block keeps the one printed last.
    if (!hc.answered || hc.last.s_addr != from.s_addr) {
        char dot[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from, dot, sizeof dot);
        if (g.opts & OPT_n) {
            printf(" %s", dot);
            hop.host[0] = '\0'; // no name with -n, also after a lost probe
        } else {
            char name[NI_MAXHOST];
            source_name(from, name, sizeof name);
            printf(" %s (%s)", name, dot);
            safe_strncpy(hop.host, name, sizeof hop.host);
        }
        safe_strncpy(hop.addr, dot, sizeof hop.addr);
    }
    hc.answered = true;
    hc.last = from;
    if (g.opts & OPT_v) {
        in_addr dst;
        memcpy(&dst, g.recvbuf + 16, 4);
        printf(" %d bytes to %s", int(len), dotted(dst));
    }
    // A round trip of 12345 microseconds prints as 12.345 ms, while the results file and the
    // running total get the whole 12.
    unsigned ms = unsigned(rtt_us / 1000);
    printf("  %u.%03u ms", ms, unsigned(rtt_us % 1000));
    response_ms += ms;
    // The block has room for three times; further probes are printed and added to the total but
    // not stored.
    if (probe < TR_HOP_TIMES)
        hop.times[probe] = ms;
    if (g.opts & OPT_l)
        printf(" (%d)", a.ttl);
    // An echo reply comes from the target itself, so with -I this is what ends the trace.
    if (a.kind == TR_ECHO_REPLY) {
        if (a.ttl <= 1)
            fputs(" !", stdout);
        hc.reached++;
        return;
    }
    // What remains besides unreachable messages changes neither counter, so the trace goes on to
    // the next TTL.
    if (a.kind != TR_UNREACH)
        return;
    if (a.code == 4)
        g.pmtu = a.mtu;
    hop.error_code = unsigned(a.code);
    print_mark(a);
    // Protocol and port unreachable mean that the packet got to the host, so they count as
    // arrival. Other codes mean that it was stopped on the way.
    if (a.code == 2 || a.code == 3)
        hc.reached++;
    else
        hc.unreachable++;
}

// Waits for the answer to probe SEQ sent at T1; the wait is one budget from the
// send time, whatever else arrives.  False when nothing answered in time.
bool wait_answer(int seq, uint64_t t1, tr_answer& a, in_addr& from, size_t& len, uint64_t& t2)
{
    tr_globals& g = G();
    const uint64_t deadline = t1 + uint64_t(g.waittime) * 1000000u;
    // Must repeat the numbers send_probe put into the packet, because tr4_judge compares replies
    // with them.
    tr_probe_id probe {g.ident, uint16_t(seq), uint16_t(g.port + seq), (g.opts & OPT_I) != 0};
    for (;;) {
        uint64_t now = monotonic_us();
        if (now >= deadline)
            return false;
        pollfd pfd {g.rcvsock, POLLIN, 0};
        // Rounded up to whole milliseconds: with 1 microsecond left this gives 1, where plain
        // division would give 0 and make the loop spin until the deadline.
        int ms = int((deadline - now + 999) / 1000);
        // Neither a timeout nor an error returns from here; the loop goes back to the clock, which
        // alone decides when to give up.
        if (safe_poll(&pfd, 1, ms) <= 0)
            continue;
        sockaddr_in sa {};
        socklen_t slen = sizeof sa;
        // MSG_DONTWAIT keeps the call from blocking past the deadline if the packet that poll
        // announced is no longer there.
        ssize_t n = recvfrom(g.rcvsock, g.recvbuf, RECV_SIZE, MSG_DONTWAIT, (sockaddr*)&sa, &slen);
        if (n < 0)
            continue;
        // The arrival time is taken before the packet is judged or printed, so that work does not
        // lengthen the reported time.
        t2 = monotonic_us();
        a = tr4_judge(g.recvbuf, size_t(n), probe);
        // Raw ICMP sockets also see traffic meant for other programs. Such packets are skipped
        // without renewing the wait.
        if (a.kind <= TR_NONE) {
            if (g.opts & OPT_v)
                describe_other(g.recvbuf, size_t(n), a, sa.sin_addr);
            continue;
        }
        from = sa.sin_addr;
        len = size_t(n);
        return true;
    }
}

// Opens both raw sockets while the program still has its privileges and gives those up at the end.
// The destination, the gateways and the packet length must be known before this.
void setup_sockets()
{
    tr_globals& g = G();
    g.rcvsock = xsocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (g.opts & OPT_r)
        setsockopt(g.rcvsock, SOL_SOCKET, SO_DONTROUTE, &const_int_1, sizeof(int));
    g.sndsock = xsocket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (g.ngateways) {
        uint8_t opt[4 + 4 * (MAX_GATEWAYS + 1)];
        opt[0] = IPOPT_NOP_BYTE;
        opt[1] = IPOPT_LSRR_BYTE;
        // Three bytes of type, length and pointer plus 4 for each gateway and for the destination:
        // two gateways give 3 + 12 = 15. The leading no-op byte brings the option block to 16, a
        // multiple of 4.
        opt[2] = uint8_t(4 * g.ngateways + 7);
        opt[3] = IPOPT_MINOFF_BYTE;
        memcpy(opt + 4, g.gateways, 4 * size_t(g.ngateways));
        // The final destination closes the source route, after the gateways in the order they are
        // to be visited.
        memcpy(opt + 4 + 4 * g.ngateways, &g.dest.sin_addr, 4);
        if (setsockopt(g.sndsock, IPPROTO_IP, IP_OPTIONS, opt, socklen_t(4 * g.ngateways + 8)) < 0)
            ob_perror_msg_and_die("IP_OPTIONS");
    }
    if (setsockopt(g.sndsock, SOL_SOCKET, SO_SNDBUF, &g.packlen, sizeof g.packlen) < 0)
        ob_perror_msg_and_die("SO_SNDBUF");
    // The packet carries its own IP header, so the kernel must not add one. A system that does not
    // know this option is tolerated.
    if (setsockopt(g.sndsock, IPPROTO_IP, IP_HDRINCL, &const_int_1, sizeof(int)) < 0 &&
        errno != ENOPROTOOPT)
        ob_perror_msg_and_die("IP_HDRINCL");
    if (g.opts & OPT_r)
        setsockopt(g.sndsock, SOL_SOCKET, SO_DONTROUTE, &const_int_1, sizeof(int));
    // The group is given up first, because after the user ID has changed the process may no longer
    // be allowed to change it.
    xsetgid(getgid());
    xsetuid(getuid());
}

// Writes the fields that stay the same for the whole run. The rest starts as zero and is filled in
// by choose_source and send_probe.
void build_probe()
{
    tr_globals& g = G();
    g.packet = (uint8_t*)xzalloc(size_t(g.packlen));
    uint8_t* ip = g.packet;
    // Version 4 with a header of 5 words, which is the 20 bytes of IP_HDR.
    ip[0] = 0x45;
    ip[1] = uint8_t(g.tos);
    put_be16(ip + 2, uint16_t(g.packlen));
    put_be16(ip + 6, (g.opts & OPT_F) ? IP_DF_BIT : 0);
    ip[9] = (g.opts & OPT_I) ? IPPROTO_ICMP : IPPROTO_UDP;
    memcpy(ip + 16, &g.dest.sin_addr, 4);
    uint8_t* l4 = ip + IP_HDR;
    if (g.opts & OPT_I) {
        l4[0] = 8; // echo request
        put_be16(l4 + 4, g.ident);
    } else {
        put_be16(l4, g.ident);
        put_be16(l4 + 4, uint16_t(g.packlen - g.optlen - IP_HDR));
    }
}

// Fixes the source address and writes it into the packet, so build_probe must have allocated that.
// The order of preference is -s, then the address of the -i interface, then the kernel's own
// choice.
void choose_source(const char* device, const char* source)
{
    tr_globals& g = G();
    iface* dev = nullptr;
    if (device) {
        for (int i = 0; i < g.nifaces; i++)
            if (strcmp(g.ifaces[i].name, device) == 0)
                dev = &g.ifaces[i];
        if (!dev)
            ob_error_msg_and_die("can't find interface %s", device);
    }
    if (source) {
        resolved r = resolve4(source);
        // Copied because the resolved name lasts only until the next lookup, while this one is
        // printed later in the heading.
        g.source_name = xstrdup(r.name);
        if (dev) {
            int i = 0;
            // With both -s and -i, one of the source's addresses has to be the one listed for the
            // interface; otherwise the run ends.
            while (i < r.count && r.addrs[i].s_addr != dev->addr.s_addr)
                i++;
            if (i == r.count)
                ob_error_msg_and_die("%s is not on interface %s", source, device);
            g.source = r.addrs[i];
        } else {
            warn_multiple(r);
            g.source = r.addrs[0];
        }
    } else if (dev) {
        g.source = dev->addr;
    } else {
        // With gateways the packets leave towards the first of them, so the route to that one
        // determines the source.
        g.source = route_source(g.ngateways ? g.gateways[0] : g.dest.sin_addr);
    }
    memcpy(g.packet + 12, &g.source, 4);
    if (dev &&
        setsockopt(g.sndsock, SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(strlen(device) + 1)) <
            0)
        ob_perror_msg_and_die("can't bind to interface %s", device);
}

void write_pid_file()
{
    FILE* f = fopen(TR_PID_FILE, "w");
    if (!f)
        return;
    fprintf(f, "%d\n", int(getpid()));
    fclose(f);
}

} // namespace

int traceroute_main(int argc, char** argv)
{
    // Must come before the first use of G(), which merely dereferences this pointer.
    ptr_to_globals = xzalloc(sizeof(tr_globals));
    tr_globals& g = G();
    g.port = BASE_PORT;
    g.waittime = DEFAULT_WAIT;
    g.max_ttl = DEFAULT_MAX_TTL;
    g.first_ttl = 1;
    g.nprobes = DEFAULT_PROBES;
    g.doipcksum = true;

    const char *tos_str, *device = nullptr, *max_ttl_str, *port_str, *nprobes_str;
    const char *source = nullptr, *wait_str, *pause_str, *first_str;
    llist_t* gateways = nullptr;
    opt_complementary = "x-x:g::";
    // The texts without an initial value are set only when their option was given, which is why
    // they are read below solely under their option bit.
    g.opts = getopt32(argv, tr_opts, &tos_str, &device, &max_ttl_str, &port_str, &nprobes_str,
        &source, &wait_str, &pause_str, &first_str, &gateways);
    argv += optind;
    argc -= optind;
    if (argc < 1 || argc > 2)
        ob_show_usage();
    if (g.opts & OPT_x) {
        g.doipcksum = false;
        ob_error_msg("warning: ip checksums disabled");
    }
    if (g.opts & OPT_t)
        g.tos = int(xatoul_range(tos_str, 0, 255));
    if (g.opts & OPT_m)
        g.max_ttl = xatoul_range(max_ttl_str, 1, 255);
    if (g.opts & OPT_p)
        g.port = xatou16(port_str);
    if (g.opts & OPT_q)
        g.nprobes = xatoul_range(nprobes_str, 1, INT32_MAX);
    if (g.opts & OPT_w)
        g.waittime = xatoul_range(wait_str, 2, 24 * 3600);
    // The limit of one hour is 3,600,000 ms, or 3,600,000,000 microseconds, which still fits the
    // unsigned 32-bit product computed before a probe.
    if (g.opts & OPT_z)
        g.pausemsecs = xatoul_range(pause_str, 0, 60 * 60 * 1000);
    if (g.opts & OPT_f)
        g.first_ttl = xatoul_range(first_str, 1, 255);
    // Tests the real user ID, so running with raised privileges does not by itself permit a chosen
    // source.
    if (source && getuid() != 0)
        ob_error_msg_and_die("-s %s: permission denied", source);
    if (g.opts & OPT_D) {
        write_pid_file();
        // Blocks of an earlier run are no part of this one.
        unlink(TR_STATS_FILE);
        g.stats_mode = true;
    }
    while (gateways) {
        const char* gw = (const char*)llist_pop(&gateways);
        if (g.ngateways >= MAX_GATEWAYS)
            ob_error_msg_and_die("no more than %d gateways", MAX_GATEWAYS);
        resolved r = resolve4(gw);
        warn_multiple(r);
        g.gateways[g.ngateways++] = r.addrs[0];
    }
    if (g.ngateways)
        g.optlen = 4 * (g.ngateways + 1);
    if (g.first_ttl > g.max_ttl)
        ob_error_msg_and_die(
            "first ttl (%u) may not be greater than max ttl (%u)", g.first_ttl, g.max_ttl);
    g.minpacket = MIN_PACKET + g.optlen;
    g.packlen = g.minpacket;
    if (argc == 2)
        g.packlen = int(xatoul_range(argv[1], unsigned(g.minpacket), MAX_PACKET));
    resolved target = resolve4(argv[0]);
    warn_multiple(target);
    // Copied because later lookups, such as those for the routers' names, may replace the
    // resolver's result.
    g.hostname = xstrdup(target.name);
    g.dest.sin_family = AF_INET;
    g.dest.sin_addr = target.addrs[0];
    g.ident = uint16_t(getpid() | 0x8000);

    setup_sockets();
    build_probe();
    read_interfaces();
    choose_source(device, source);

    printf("traceroute to %s (%s)", g.hostname, dotted(g.dest.sin_addr));
    if (source)
        printf(" from %s", g.source_name);
    printf(", %u hops max, %d byte packets\n", g.max_ttl, g.packlen);
    fflush(stdout);

    unsigned long response_ms = 0;
    int seq = 0;
    const int times_shown = g.nprobes < TR_HOP_TIMES ? int(g.nprobes) : TR_HOP_TIMES;
    for (unsigned ttl = g.first_ttl; ttl <= g.max_ttl; ttl++) {
        tr_hop_result hop {};
        hop_count hc {};
        printf("%2u ", ttl);
        for (unsigned probe = 0; probe < g.nprobes; probe++) {
            if (probe && g.pausemsecs)
                usleep(useconds_t(g.pausemsecs) * 1000);
            // Runs on across hops and is not reset, so a late answer to an earlier probe carries a
            // different number. With 3 probes per hop from TTL 1, hop 2 uses 4 to 6 and, by
            // default, ports 33438 to 33440.
            seq++;
            uint64_t t1 = monotonic_us();
            send_probe(seq, int(ttl));
            tr_answer a;
            in_addr from;
            size_t len = 0;
            uint64_t t2 = 0;
            if (wait_answer(seq, t1, a, from, len, t2)) {
                answer_probe(a, from, len, t2 - t1, probe, hop, hc, response_ms);
            } else {
                fputs(" *", stdout);
                // A lost probe counts with its full wait, so with the default of 5 seconds it adds
                // 5000 to the total.
                response_ms += g.waittime * 1000ul;
                // A lost probe does not hide a router that answered the others.
                if (!hc.answered) {
                    strcpy(hop.host, "*");
                    strcpy(hop.addr, "*");
                }
            }
            fflush(stdout);
        }
        putchar('\n');
        fflush(stdout);
        if (g.stats_mode) {
            tr_stats_rebuild(
                {TR_STATS_FILE, TR_STATS_TMP_FILE}, int(ttl), response_ms, &hop, times_shown);
            usleep(1);
        }
        // Stops once the target has answered, or when all probes but at most one were unreachable:
        // 2 of 3 are enough. The test for nonzero matters with one probe per hop, where the limit
        // is 0 and a silent hop would otherwise end the trace.
        if (hc.reached || (hc.unreachable && unsigned(hc.unreachable) >= g.nprobes - 1))
            break;
    }
    if (g.stats_mode) {
        // Hop 0 asks for the closing rewrite with the final total and no new block, hence the null
        // pointer.
        tr_stats_rebuild({TR_STATS_FILE, TR_STATS_TMP_FILE}, 0, response_ms, nullptr, times_shown);
        unlink(TR_PID_FILE);
        g.stats_mode = false;
    }
    return 0;
}
