// traceroute6: the IPv6 path to a host, by UDP datagrams of growing hop limit
// from a datagram socket, answers read on a raw ICMPv6 socket.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "dns.h"
#include "icmp_reply.h"
#include "ob_frame.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

// Traces by sending UDP datagrams with a rising hop limit to one fixed port and printing who
// answers over ICMPv6. The kernel builds the headers, so the payload carries the process ID,
// sequence number and send time by which tr6_judge recognises a reply. The sockets, addresses and
// buffers are globals that the main function fills and the helpers read. The raw socket is opened
// first and privileges are dropped right after it. Both sockets are then bound to one source
// address before the first probe.
OB_USAGE("traceroute6",
    "[-dnrvV] [-m MAX_TTL] [-p PORT] [-q PROBES] [-s SRC_IP]\n"
    "\t[-w WAIT_SEC] [-i IFACE] HOST [BYTES]\n"
    "\n"
    "Trace the IPv6 route to HOST\n"
    "\n"
    "Options:\n"
    "\t-d\tSet SO_DEBUG on the sockets\n"
    "\t-n\tDon't resolve names\n"
    "\t-r\tBypass the routing tables\n"
    "\t-v\tVerbose\n"
    "\t-V\tShow the version\n"
    "\t-m\tMaximum hop limit (default 30)\n"
    "\t-p\tDestination port (default 33434)\n"
    "\t-q\tProbes per hop (default 3)\n"
    "\t-s\tSource address\n"
    "\t-w\tWait for an answer (default 5 s)\n"
    "\t-i\tChoose the source address by interface\n"
    "\t-g\tNot supported: a note, then the trace goes on")

// The run's state.
int icmp_sock = -1;
int sndsock = -1;
sockaddr_in6 whereto;
// A copy of the target that choose_source connects to in order to learn the local address. Its
// port is changed there, which leaves whereto untouched.
sockaddr_in6 firsthop;
sockaddr_in6 saddr;
const char* hostname;
uint8_t* sendbuff;
uint8_t packet[512];
int ident;
int nflag;
int verbose;
int options;
struct timezone tz;

namespace {

// The letter t is listed with an argument but has no case of its own, so it ends in the usage
// text.
constexpr char tr6_opts[] = "dm:np:q:rs:t:w:vi:g:V";
constexpr int OPT_DEBUG = 0x1; // SO_DEBUG on both sockets
constexpr int OPT_DONTROUTE = 0x10; // SO_DONTROUTE on both sockets
constexpr int DEFAULT_MAX_HOPS = 30;
constexpr int DEFAULT_PROBES = 3;
constexpr int DEFAULT_WAIT = 5;
constexpr int DEFAULT_PORT = 33434;
constexpr int SOURCE_PROBE_PORT = 1025;
constexpr int DATALEN_MIN = int(TR6_PAYLOAD_MIN);
constexpr int DATALEN_LIMIT = 65535;
constexpr int EXIT_RAW_CHECKSUM = 2;
constexpr int EXIT_UDP_SOCKET = 5;
constexpr int EXIT_SNDBUF = 6;
constexpr char version_text[] = "traceroute6 utility, lumen-ss020927";
constexpr char usage_text[] = "Usage: traceroute6 [-dnrvV] [-m max_ttl] [-p port#] [-q nqueries]\n"
                              "\t[-s src_addr] [-t tos] [-w wait] host [data size]\n";

[[noreturn]] void usage()
{
    fputs(usage_text, stderr);
    exit(1);
}

[[noreturn]] void fail(const char* text, int status = 1)
{
    fputs(text, stderr);
    exit(status);
}

[[noreturn]] void fail_errno(const char* what, int status = 1)
{
    // Reads errno, so it must be called directly after the failed call, before anything else can
    // change the value.
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
    exit(status);
}

// Applied to both sockets. The results are ignored, so an option that the system refuses does not
// stop the trace.
void apply_options(int fd)
{
    if (options & OPT_DEBUG)
        setsockopt(fd, SOL_SOCKET, SO_DEBUG, &const_int_1, sizeof(int));
    if (options & OPT_DONTROUTE)
        setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &const_int_1, sizeof(int));
}

const char* icmp6_name(int type)
{
    switch (type) {
    case 0: return "Error";
    case 1: return "Destination Unreachable";
    case 2: return "Packet Too Big";
    case 3: return "Time Exceeded in Transit";
    case 4: return "Parameter Problem";
    case 128: return "Echo Request";
    case 129: return "Echo Reply";
    case 130: return "Membership Query";
    case 131: return "Membership Report";
    case 132: return "Membership Reduction";
    default: return "OUT-OF-RANGE";
    }
}

const char* text6(const in6_addr& a)
{
    // Two buffers used in turn let one printf show two addresses, as report_other does. A third
    // call overwrites the text of the first.
    static char buf[2][INET6_ADDRSTRLEN];
    static int which;
    which ^= 1;
    inet_ntop(AF_INET6, &a, buf[which], sizeof buf[which]);
    return buf[which];
}

// Shows a message that did not match the current probe, for -v.
void report_other(size_t len, const tr6_answer& a, const sockaddr_in6& from)
{
    // An ICMPv6 error quotes the packet that caused it after its own 8 bytes. In the quoted IPv6
    // header the source starts at byte 8 and the destination at byte 24, which gives offsets 16
    // and 32 and an end at 48.
    constexpr size_t quoted_src = 8 + 8, quoted_dst = 8 + 24, quoted_end = 8 + 40;
    in6_addr src = from.sin6_addr, dst = saddr.sin6_addr;
    // A message too short to quote a whole header is shown with its sender and our own address
    // instead.
    if (len >= quoted_end) {
        memcpy(&src, packet + quoted_src, sizeof src);
        memcpy(&dst, packet + quoted_dst, sizeof dst);
    }
    printf("\n%d bytes from %s to %s", int(len), text6(src), text6(dst));
    printf(": icmp type %d (%s) code %d\n", a.type, icmp6_name(a.type), a.code);
    for (size_t i = 40; i + 4 <= len; i += 4)
        printf("%2d: x%8.8x\n", int(i),
            unsigned(get_be16(packet + i)) << 16 | unsigned(get_be16(packet + i + 2)));
}

void print_source(const sockaddr_in6& from)
{
    const char* num = text6(from.sin6_addr);
    if (nflag) {
        printf(" %s", num);
        return;
    }
    char name[NI_MAXHOST];
    // NI_NAMEREQD turns a missing name into a failure, and the numeric text then takes the place
    // of the name.
    if (getnameinfo(
            (const sockaddr*)&from, sizeof from, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
        snprintf(name, sizeof name, "%s", num);
    printf(" %s (%s)", name, num);
}

// Send time split into two 32-bit values, the form in which it travels in the payload and comes
// back from tr6_judge.
struct clock_now {
    uint32_t sec;
    uint32_t usec;
};

clock_now now()
{
    // Monotonic time, so setting the system clock during a run does not distort the results.
    uint64_t us = monotonic_us();
    return {uint32_t(us / 1000000u), uint32_t(us % 1000000u)};
}

double ms_since(uint32_t sec, uint32_t usec)
{
    clock_now t = now();
    // Uses doubles because the difference in microseconds can be negative: from 10 s 900000 to 11
    // s 100000 is 1000 - 800 = 200 ms.
    double d = (double(t.sec) - double(sec)) * 1000.0 + (double(t.usec) - double(usec)) / 1000.0;
    return d;
}

// Leaves in saddr the address both sockets are bound to. With -s the text must be a numeric
// address, and the function returns before it looks at the interface.
void choose_source(const char* source, const char* device)
{
    saddr.sin6_family = AF_INET6;
    if (source) {
        if (inet_pton(AF_INET6, source, &saddr.sin6_addr) != 1) {
            printf("traceroute: unknown addr %s\n", source);
            exit(1);
        }
        return;
    }
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        fail_errno("socket");
    // A refused binding is only a warning; the source then follows from the normal route.
    if (device &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(strlen(device) + 1)) < 0)
        fprintf(stderr, "WARNING: interface is ignored: %s\n", strerror(errno));
    firsthop.sin6_port = htons(SOURCE_PROBE_PORT);
    // Connecting a datagram socket sends nothing, but it makes the kernel select the local address
    // that getsockname reads next.
    if (connect(fd, (sockaddr*)&firsthop, sizeof firsthop) < 0)
        fail_errno("connect");
    socklen_t len = sizeof saddr;
    if (getsockname(fd, (sockaddr*)&saddr, &len) < 0)
        fail_errno("getsockname");
    // Clears the port that belonged to this temporary socket, so that the later bind lets the
    // kernel choose a free one.
    saddr.sin6_port = 0;
    close(fd);
}

} // namespace

int traceroute6_main(int argc, char** argv)
{
    // Opened before anything else because raw sockets need privileges. A failure is kept and
    // reported after the options are read, so -V and the usage text work without those rights.
    icmp_sock = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    int icmp_errno = errno;
    // Returns to the real user before arguments and names are handled; failing to do so is fatal.
    if (setuid(getuid()) < 0)
        fail_errno("setuid");

    int max_hops = DEFAULT_MAX_HOPS, nprobes = DEFAULT_PROBES, waittime = DEFAULT_WAIT;
    int port = DEFAULT_PORT;
    const char *source = nullptr, *device = nullptr;
    int c;
    // Makes getopt start afresh, whatever was scanned before in this process.
    optind = 0;
    while ((c = getopt(argc, argv, tr6_opts)) != -1) {
        switch (c) {
        case 'd': options |= OPT_DEBUG; break;
        case 'm':
            max_hops = atoi(optarg);
            // atoi gives 0 for text that is not a number, so this test rejects such text too. The
            // same holds for -p, -q and -w below.
            if (max_hops <= 1)
                fail("traceroute: max ttl must be >1.\n");
            break;
        case 'n': nflag++; break;
        case 'p':
            port = atoi(optarg);
            // Tests the low 16 bits because only they reach the address: 65536 would become port 0
            // and is refused, while 65537 passes as port 1.
            if ((port & 0xFFFF) == 0)
                fail("traceroute: port must be >0.\n");
            break;
        case 'q':
            nprobes = atoi(optarg);
            if (nprobes < 1)
                fail("traceroute: nprobes must be >0.\n");
            break;
        case 'r': options |= OPT_DONTROUTE; break;
        case 's': source = optarg; break;
        case 'w':
            waittime = atoi(optarg);
            if (waittime <= 1)
                fail("traceroute: wait must be >1 sec.\n");
            break;
        case 'v': verbose++; break;
        case 'i': device = optarg; break;
        case 'g': fputs("Sorry, rthdr is not yet supported\n", stderr); break;
        case 'V': puts(version_text); return 0;
        default: usage(); // -t among them
        }
    }
    argc -= optind;
    argv += optind;
    if (argc < 1 || argc > 2)
        usage();

    whereto.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, argv[0], &whereto.sin6_addr) == 1) {
        hostname = argv[0];
    } else {
        hostent* h = ZPL_GPL_Gethostbyname(argv[0], AF_INET6, nullptr);
        if (!h || h->h_addrtype != AF_INET6 || h->h_length != 16 || !h->h_addr_list[0]) {
            fprintf(stderr, "traceroute: unknown host %s\n", argv[0]);
            exit(1);
        }
        memcpy(&whereto.sin6_addr, h->h_addr_list[0], 16);
        // Copied because the resolver's result may be replaced by a later lookup; the other branch
        // can keep the argument itself.
        hostname = xstrdup(h->h_name);
    }
    whereto.sin6_port = htons(uint16_t(port));
    firsthop = whereto;

    int datalen = DATALEN_MIN;
    if (argc == 2) {
        datalen = atoi(argv[1]);
        // Both "0" and text that is not a number select the minimum size.
        if (datalen == 0)
            datalen = DATALEN_MIN;
    }
    // The lower bound leaves room for the fields that tr6_fill_payload writes, and the check comes
    // before the buffer is allocated with this length.
    if (datalen < DATALEN_MIN || datalen >= DATALEN_LIMIT) {
        fprintf(
            stderr, "traceroute: packet size must be %d <= s < %d.\n", DATALEN_MIN, DATALEN_LIMIT);
        exit(1);
    }
    ident = int(getpid());
    sendbuff = (uint8_t*)malloc(size_t(datalen));
    if (!sendbuff)
        fail("malloc failed\n");

    if (icmp_sock < 0) {
        // Brings back the error of the socket call, since much has run since then that may have
        // changed errno.
        errno = icmp_errno;
        ob_perror_msg("icmp socket");
        exit(1);
    }
    apply_options(icmp_sock);
    // The checksum of an ICMPv6 message starts at its byte 2.
    int offset = 2;
    if (setsockopt(icmp_sock, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset) < 0)
        fail_errno("setsockopt(RAW_CHECKSUM)", EXIT_RAW_CHECKSUM);

    sndsock = socket(AF_INET6, SOCK_DGRAM, 0);
    if (sndsock < 0)
        fail_errno("traceroute: UDP socket", EXIT_UDP_SOCKET);
    if (setsockopt(sndsock, SOL_SOCKET, SO_SNDBUF, &datalen, sizeof datalen) < 0)
        fail_errno("traceroute: SO_SNDBUF", EXIT_SNDBUF);
    apply_options(sndsock);

    choose_source(source, device);
    // Both sockets get the same address, because the errors come back to the address the probes
    // were sent from.
    if (bind(sndsock, (sockaddr*)&saddr, sizeof saddr) < 0)
        fail_errno("traceroute: bind sending socket");
    if (bind(icmp_sock, (sockaddr*)&saddr, sizeof saddr) < 0)
        fail_errno("traceroute: bind icmp6 socket");

    // The heading goes to stderr and the hops to stdout, so redirected output holds the hop lines
    // alone.
    fprintf(stderr, "traceroute to %s (%s)", hostname, text6(whereto.sin6_addr));
    fprintf(stderr, " from %s", text6(saddr.sin6_addr));
    fprintf(stderr, ", %d hops max, %d byte packets\n", max_hops, datalen);

    uint32_t seq = 0;
    for (int hops = 1; hops <= max_hops; hops++) {
        printf("%2d ", hops);
        // Kept for the whole hop, so a router that answers several probes is named once and named
        // again only after a different one.
        bool have_last = false;
        in6_addr last {};
        int got_there = 0, unreachable = 0;
        for (int probe = 0; probe < nprobes; probe++) {
            clock_now t1 = now();
            // One budget per probe: unrelated messages use it up and do not extend it.
            const uint64_t deadline = monotonic_us() + uint64_t(waittime) * 1000000u;
            // Goes on counting across hops, so a late answer to an earlier probe does not carry
            // the current number.
            seq++;
            tr6_fill_payload(sendbuff, size_t(datalen), uint32_t(ident), seq, t1.sec, t1.usec);
            // The kernel writes this hop limit into the header of the datagram sent next, so it
            // must be set before sendto.
            if (setsockopt(sndsock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) < 0)
                fail_errno("setsockopt");
            ssize_t r;
            do
                r = sendto(
                    sndsock, sendbuff, size_t(datalen), 0, (sockaddr*)&whereto, sizeof whereto);
            while (r < 0 && errno == ECONNREFUSED);
            if (r < 0)
                perror("sendto");
            if (r != datalen) {
                printf("traceroute: wrote %s %d chars, ret=%d\n", hostname, datalen, int(r));
                fflush(stdout);
            }
            bool answered = false;
            for (;;) {
                uint64_t t = monotonic_us();
                if (t >= deadline)
                    break;
                pollfd pfd {icmp_sock, POLLIN, 0};
                // The wait is rounded up to a whole millisecond, so the last fraction does not
                // become a series of zero waits. Timeouts and errors return to the clock test
                // above.
                if (safe_poll(&pfd, 1, int((deadline - t + 999) / 1000)) <= 0)
                    continue;
                sockaddr_in6 from {};
                socklen_t flen = sizeof from;
                ssize_t n = recvfrom(
                    icmp_sock, packet, sizeof packet, MSG_DONTWAIT, (sockaddr*)&from, &flen);
                if (n < 0)
                    continue;
                tr6_answer a = tr6_judge(packet, size_t(n), uint32_t(ident), seq);
                if (a.kind == TR_NONE) {
                    if (verbose)
                        report_other(size_t(n), a, from);
                    continue;
                }
                if (!have_last || memcmp(&last, &from.sin6_addr, sizeof last) != 0) {
                    print_source(from);
                    last = from.sin6_addr;
                    have_last = true;
                }
                // The send time comes out of the answer itself, so no table of outstanding probes
                // is needed.
                printf("  %g ms", ms_since(a.sec, a.usec));
                if (a.kind == TR_UNREACH) {
                    // Codes 0, 1 and 3 mean that the packet was stopped on the way and count
                    // towards giving up. Code 4, port unreachable, comes from the target and marks
                    // arrival without a sign. Other codes print the time and count for nothing.
                    switch (a.code) {
                    case 0:
                        fputs(" !N", stdout);
                        ++unreachable;
                        break;
                    case 1:
                        fputs(" !S", stdout);
                        ++unreachable;
                        break;
                    case 3:
                        fputs(" !H", stdout);
                        ++unreachable;
                        break;
                    case 4: ++got_there; break;
                    default: break;
                    }
                }
                answered = true;
                break;
            }
            if (!answered)
                fputs(" *", stdout);
            fflush(stdout);
        }
        putchar('\n');
        fflush(stdout);
        // Ends the trace when the target answered or at most one probe of the hop was not
        // unreachable: 2 of 3 suffice. With one probe the limit is 0, so the nonzero test keeps a
        // silent hop from stopping the run.
        if (got_there || (unreachable && unreachable >= nprobes - 1))
            return 0;
    }
    return 0;
}
