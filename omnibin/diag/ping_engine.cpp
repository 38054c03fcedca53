// The echo engine of ping and ping6.  One record holds the run; the signal
// handlers only record that SIGALRM or SIGINT came, and the loop sends, arms
// the next alarm and prints the summary.  Signals are blocked except inside
// ppoll, so none is lost between a check and the wait.
#include "ping_engine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns.h"
#include "icmp_reply.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_numbers.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

// Filled by interface_address for -i and used as the bind address of the IPv4 exchange; the
// contents count only while pinterfaceipsin_valid is true.
sockaddr_in pinterfaceipsin;
bool pinterfaceipsin_valid;

namespace {

constexpr char ping_opts[] = "qvc:W:i:ws:I:t:46";
// Each bit is the position of its letter in ping_opts, so the two must change together: i is the
// fifth letter and gets 1 << 4. Inserting a letter in the string shifts the bit of each letter
// after it.
enum : uint32_t {
    OPT_q = 1 << 0,
    OPT_v = 1 << 1,
    OPT_c = 1 << 2,
    OPT_W = 1 << 3,
    OPT_i = 1 << 4,
    OPT_w = 1 << 5,
    OPT_s = 1 << 6,
    OPT_I = 1 << 7,
    OPT_t = 1 << 8,
    OPT_4 = 1 << 9,
    OPT_6 = 1 << 10,
};

constexpr unsigned DEFAULT_DATALEN = 56;
constexpr unsigned DEFAULT_COUNT = 3;
constexpr unsigned DEFAULT_FINAL_WAIT = 10;
constexpr unsigned IPV6_FINAL_WAIT = 10;
constexpr size_t RECV_EXTRA = 136; // room for IP header and options
constexpr int RCVBUF_SIZE = 49152;
constexpr unsigned SEEN_BITS = 1024;
constexpr size_t HOST_ADDR_TEXT = 64;
constexpr int ICMP_ECHO_REQ = 8;
constexpr int ICMP6_ECHO_REQ = 128;
constexpr int ICMP6_ECHO_REP = 129;
constexpr int IFNAME_MAX = IFNAMSIZ - 1;

// The handlers touch nothing but these two flags, whose type can be written whole from a signal
// handler. arm_next also sets got_alarm by hand, so a set flag need not mean that SIGALRM came.
volatile sig_atomic_t got_alarm;
volatile sig_atomic_t got_int;

void on_alarm(int)
{
    got_alarm = 1;
}
void on_int(int)
{
    got_int = 1;
}

// The defaults here are the values used when an option is absent. host and ifname point into the
// argument vector and are not owned; packet and rbuf are allocated by run_exchange and live until
// exit.
struct ping_state {
    int fd = -1;
    unsigned ifindex = 0;
    const char* ifname = nullptr;
    sized_sockaddr* source = nullptr;
    unsigned datalen = DEFAULT_DATALEN;
    uint32_t sent = 0;
    uint32_t received = 0;
    uint32_t duplicates = 0;
    uint32_t rtt_count = 0;
    unsigned count = DEFAULT_COUNT;
    unsigned final_wait = DEFAULT_FINAL_WAIT;
    uint16_t ident = 0;
    // Starts at the largest value so that the first measured round trip replaces it. Until then it
    // is no real time, and readers must check rtt_count first.
    uint32_t min_us = UINT32_MAX;
    uint32_t max_us = 0;
    uint64_t sum_us = 0;
    // One bit per sequence number modulo 1024, 128 bytes in all, telling which requests have been
    // answered. Sequence 5 and sequence 1029 share bit 5.
    uint8_t seen[SEEN_BITS / 8] = {};
    union {
        sockaddr sa;
        sockaddr_in sin;
        sockaddr_in6 sin6;
    } dest {};
    socklen_t dest_len = 0;
    const char* host = nullptr;
    char host_addr[HOST_ADDR_TEXT] = {};
    bool stats_mode = false;
    bool final_phase = false;
    uint32_t opts = 0;
    uint8_t* packet = nullptr;
    uint8_t* rbuf = nullptr;
    size_t rbuf_size = 0;
    sigset_t wait_mask; // the mask inside ppoll: alarm and interrupt let through
};

// Sequence 1030 maps to bit 6, which is byte 0, mask 0x40. The answer holds for the latest request
// using that bit, since send_request clears it before reuse.
bool seen_test(const ping_state& s, uint16_t seq)
{
    unsigned bit = seq % SEEN_BITS;
    return s.seen[bit / 8] & (1u << (bit % 8));
}
void seen_set(ping_state& s, uint16_t seq, bool on)
{
    unsigned bit = seq % SEEN_BITS;
    if (on)
        s.seen[bit / 8] = uint8_t(s.seen[bit / 8] | (1u << (bit % 8)));
    else
        s.seen[bit / 8] = uint8_t(s.seen[bit / 8] & ~(1u << (bit % 8)));
}

// Copies the raw counters, including the starting min_us when nothing was measured;
// ping_format_stats deals with that case. The host text is borrowed from S, so the figures must
// not outlive it.
ping_figures figures(const ping_state& s, bool done)
{
    ping_figures f;
    f.done = done;
    f.host = s.host_addr;
    f.sent = s.sent;
    f.received = s.received;
    f.duplicates = s.duplicates;
    f.rtt_count = s.rtt_count;
    f.min_us = s.min_us;
    f.max_us = s.max_us;
    f.sum_us = s.sum_us;
    return f;
}

// Rewrites the whole file each time, so it holds one set of results. If it cannot be opened the
// run goes on without it.
void write_stats(const ping_state& s, bool done)
{
    char text[512];
    size_t n = ping_format_stats(text, sizeof text, figures(s, done));
    FILE* f = fopen(PING_STATS_FILE, "w");
    if (!f)
        return;
    fwrite(text, 1, n, f);
    fclose(f);
}

void write_pid_file(uint16_t ident)
{
    FILE* f = fopen(PING_PID_FILE, "w");
    if (!f)
        return;
    fprintf(f, "%d\n", ident);
    fclose(f);
}

// The one way out of the exchange: it stops the alarm, prints the totals and exits with 0 if at
// least one reply was counted, else 1.
[[noreturn]] void summary(ping_state& s)
{
    signal(SIGINT, SIG_IGN);
    alarm(0);
    fflush(stdout);
    printf("\n--- %s ping statistics ---\n", s.host);
    printf("%lu packets transmitted, ", (unsigned long)s.sent);
    printf("%lu packets received, ", (unsigned long)s.received);
    if (s.duplicates)
        printf("%lu duplicates, ", (unsigned long)s.duplicates);
    printf("%lu%% packet loss\n", (unsigned long)ping_loss_percent(s.sent, s.received));
    if (s.rtt_count) {
        // Duplicates add their time to sum_us too, so they belong in the divisor. With 3 replies,
        // 1 duplicate and a sum of 8000 us the average is 2000 us, printed as 2.000.
        uint64_t div = uint64_t(s.received) + s.duplicates;
        uint32_t avg = div ? uint32_t(s.sum_us / div) : 0;
        printf("round-trip min/avg/max = %u.%03u/%u.%03u/%u.%03u ms\n", s.min_us / 1000,
            s.min_us % 1000, avg / 1000, avg % 1000, s.max_us / 1000, s.max_us % 1000);
    }
    fflush(stdout);
    // The finished results are written before the pid file is removed, so once this step has
    // removed it the results file already starts with 1.
    if (s.stats_mode) {
        write_stats(s, true);
        unlink(PING_PID_FILE);
        s.stats_mode = false;
    }
    exit(s.received ? 0 : 1);
}

bool ipv6_run(const ping_state& s)
{
    return s.dest.sa.sa_family == AF_INET6;
}

// Called after each send, with sent already raised. With a count of 3 the requests go out about
// one second apart; after the third, sent equals count and the last alarm leads to the summary. A
// count of 0 never reaches the final phase, so only an interrupt ends such a run.
void arm_next(ping_state& s)
{
    if (s.count == 0 || s.sent < s.count) {
        alarm(1);
        return;
    }
    s.final_phase = true;
    // The -W value applies to IPv4 only; an IPv6 run waits the fixed time.
    unsigned wait = ipv6_run(s) ? IPV6_FINAL_WAIT : s.final_wait;
    if (wait)
        alarm(wait);
    else
        got_alarm = 1; // no final wait: the summary comes at once
}

// Builds one request in the shared packet buffer, sends it and arms the next alarm. The sequence
// number is the count sent before this request, so the first is 0 and the field wraps to 0 after
// 65535.
void send_request(ping_state& s)
{
    size_t len = 8 + s.datalen;
    uint8_t* p = s.packet;
    memset(p, 0, len);
    p[0] = uint8_t(ipv6_run(s) ? ICMP6_ECHO_REQ : ICMP_ECHO_REQ);
    put_be16(p + 4, s.ident);
    put_be16(p + 6, uint16_t(s.sent));
    // The stamp needs four data bytes; with -s below 4 none is sent. It is stored in host byte
    // order because only this process reads it back.
    if (s.datalen >= 4) {
        uint32_t stamp = uint32_t(monotonic_us());
        memcpy(p + 8, &stamp, sizeof stamp);
    }
    // Must come after every other field is filled, and with the checksum field still zero from the
    // memset, because the sum covers the whole message. For IPv6 the kernel does it, as that sum
    // also covers the IP addresses.
    if (!ipv6_run(s))
        put_be16(p + 2, inet_cksum(p, len));
    // Forgets the answer to the request 1024 earlier. Without this, the reply to sequence 1024
    // would be taken for a duplicate of sequence 0.
    seen_set(s, uint16_t(s.sent), false);
    s.sent++;
    ssize_t r = xsendto(s.fd, p, len, &s.dest.sa, s.dest_len);
    if (r != (ssize_t)len)
        ob_error_msg_and_die("%s", ob_msg_write_error);
    arm_next(s);
}

// The two protocols number their messages differently: type 3 is an unreachable destination in
// ICMP but an exceeded time in ICMPv6, so the family must be known.
const char* icmp_type_name(int type, bool v6)
{
    if (v6) {
        switch (type) {
        case 1: return "Destination Unreachable";
        case 2: return "Packet too big";
        case 3: return "Time Exceeded";
        case 4: return "Parameter Problem";
        case 130: return "Listener Query";
        case 131: return "Listener Report";
        case 132: return "Listener Reduction";
        default: return "unknown ICMP type";
        }
    }
    switch (type) {
    case 3: return "Destination Unreachable";
    case 4: return "Source Quench";
    case 5: return "Redirect (change route)";
    case 11: return "Time Exceeded";
    case 12: return "Parameter Problem";
    case 13: return "Timestamp Request";
    case 14: return "Timestamp Reply";
    case 15: return "Information Request";
    case 16: return "Information Reply";
    case 17: return "Address Mask Request";
    case 18: return "Address Mask Reply";
    default: return "unknown ICMP type";
    }
}

// A judged datagram: counts, the results file and the reply line.
void handle_reply(ping_state& s, const ping_reply& r, const char* from)
{
    if (r.kind == PING_IGNORE)
        return;
    // Such a message is reported but counts neither as a reply nor in the times. In an IPv6 run
    // the socket filter lets these through only with -v.
    if (r.kind == PING_OTHER) {
        ob_error_msg("warning: got ICMP %d (%s)", r.type, icmp_type_name(r.type, ipv6_run(s)));
        return;
    }
    s.received++;
    uint32_t rtt = 0;
    if (r.has_stamp) {
        // Unsigned 32-bit subtraction stays right when the clock's low half wraps: a stamp of
        // 4294967000 and a present value of 704 give 1000 us. Round trips must stay below 2^32 us,
        // about 71 minutes.
        rtt = uint32_t(monotonic_us()) - r.stamp;
        s.sum_us += rtt;
        s.rtt_count++;
        if (rtt < s.min_us)
            s.min_us = rtt;
        if (rtt > s.max_us)
            s.max_us = rtt;
    }
    // Tested before the bit is set, or every reply would look like a duplicate. A duplicate takes
    // back the increment of received, so received counts distinct answers and the loss is not
    // understated.
    bool dup = seen_test(s, r.seq);
    if (dup) {
        s.duplicates++;
        s.received--;
    } else {
        seen_set(s, r.seq, true);
    }
    if (s.stats_mode) {
        write_stats(s, false);
        usleep(1);
    }
    // Quiet mode stops here, after the counters and the results file have been updated.
    if (s.opts & OPT_q)
        return;
    printf("%u bytes from %s: seq=%u ttl=%d", unsigned(r.icmp_len), from, r.seq, r.ttl);
    if (r.has_stamp)
        printf(" time=%u.%03u ms", rtt / 1000, rtt % 1000);
    if (dup)
        fputs(" (DUP!)", stdout);
    putchar('\n');
    fflush(stdout);
}

// Waits for the socket or a signal; true when a datagram can be read.
bool wait_readable(ping_state& s)
{
    pollfd pfd {s.fd, POLLIN, 0};
    // ppoll installs wait_mask and sleeps as one step, so a signal that is already pending ends
    // the wait at once. There is no timeout; on a signal it returns -1 and the caller goes back to
    // check the flags.
    int n = ppoll(&pfd, 1, nullptr, &s.wait_mask);
    return n > 0;
}

void receive_one_v4(ping_state& s)
{
    sockaddr_in from {};
    socklen_t flen = sizeof from;
    // Must not block: if the datagram is gone after ppoll reported it, a blocking read would sleep
    // with SIGALRM held back and stop the sending. Finding nothing is therefore no error.
    ssize_t n = recvfrom(s.fd, s.rbuf, s.rbuf_size, MSG_DONTWAIT, (sockaddr*)&from, &flen);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            ob_perror_msg("recvfrom");
        return;
    }
    ping_reply r = ping4_judge(s.rbuf, size_t(n), s.ident, s.datalen);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    handle_reply(s, r, dotted);
}

// Uses recvmsg rather than recvfrom because the hop limit arrives as ancillary data beside the
// message, the IPv6 header not being in the buffer.
void receive_one_v6(ping_state& s)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 4];
    sockaddr_in6 from {};
    iovec iov {s.rbuf, s.rbuf_size};
    msghdr msg {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(s.fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            ob_perror_msg("recvfrom");
        return;
    }
    // Stays -1, and is printed so, when the kernel hands over no hop limit.
    int hops = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT &&
            c->cmsg_len >= CMSG_LEN(sizeof(int)))
            memcpy(&hops, CMSG_DATA(c), sizeof hops);
    }
    ping_reply r = ping6_judge(s.rbuf, size_t(n), s.ident, s.datalen);
    // The judge sees only the ICMPv6 message, so the ttl is put in here before the line is
    // printed.
    r.ttl = hops;
    handle_reply(s, r, s.host_addr);
}

void bind_device(const ping_state& s)
{
    // The length includes the terminating zero. The name has already been accepted by
    // if_nametoindex.
    if (setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, s.ifname, socklen_t(strlen(s.ifname) + 1)) <
        0)
        ob_perror_msg_and_die("can't bind to interface %s", s.ifname);
}

// The exchange: sockets, the first request, then the receive loop until the
// summary.
[[noreturn]] void run_exchange(ping_state& s)
{
    bool v6 = ipv6_run(s);
    bool skip = false;
    if (!v6) {
        s.fd = create_icmp_socket();
        if (s.source) {
            if (setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &s.source->u.sin.sin_addr,
                    sizeof(in_addr)) < 0)
                ob_error_msg_and_die("can't set multicast source interface");
            xbind(s.fd, &s.source->u.sa, s.source->len);
        }
        if (s.ifname)
            bind_device(s);
        // The -i address is used once, by the IPv4 branch alone; an IPv6 run ignores it. If the
        // bind fails nothing is sent, and the summary reports 0 packets and exits with 1.
        if (pinterfaceipsin_valid) {
            pinterfaceipsin_valid = false;
            if (bind(s.fd, (sockaddr*)&pinterfaceipsin, sizeof pinterfaceipsin) < 0)
                skip = true;
        }
    } else {
        s.fd = create_icmp6_socket();
        if (s.source)
            xbind(s.fd, &s.source->u.sa, s.source->len);
        if (s.ifname)
            bind_device(s);
        // Set before the first request, so that from then on the kernel drops other ICMPv6 traffic
        // such as neighbour discovery instead of queueing it here. With -v everything passes and
        // handle_reply can report it.
        icmp6_filter filter;
        if (s.opts & OPT_v) {
            ICMP6_FILTER_SETPASSALL(&filter);
        } else {
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_ECHO_REP, &filter);
        }
        if (setsockopt(s.fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
            ob_perror_msg_and_die("setsockopt(ICMP6_FILTER)");
    }
    setsockopt_broadcast(s.fd);
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &RCVBUF_SIZE, sizeof RCVBUF_SIZE);
    if (v6) {
        // The kernel fills the checksum at offset 2.  The option lives at the
        // raw level; ICMPv6 sockets checksum anyway, so a refusal is harmless.
        int offset = 2;
        setsockopt(s.fd, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset);
        // Without this option the ancillary data carries no hop limit and each line would show
        // ttl=-1.
        setsockopt(s.fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &const_int_1, sizeof(int));
        // A link-local address such as fe80::1 exists on every link, so the kernel needs the
        // interface index to know where to send.
        if (s.ifindex)
            s.dest.sin6.sin6_scope_id = s.ifindex;
    }
    if (skip)
        summary(s);

    s.packet = (uint8_t*)xzalloc(8 + s.datalen);
    // The default 56 data bytes give a 192-byte buffer. An IPv4 reply needs at most 60 bytes of IP
    // header and 8 of ICMP header beyond the data, so the extra 136 are enough; a longer datagram
    // is cut to the buffer size.
    s.rbuf_size = s.datalen + RECV_EXTRA;
    s.rbuf = (uint8_t*)xmalloc(s.rbuf_size);

    // The first request goes out without waiting and arms the alarm that drives all later ones.
    send_request(s);
    for (;;) {
        if (got_int)
            summary(s);
        if (got_alarm) {
            // Cleared before sending, because send_request may set the flag again through arm_next
            // when the final wait is 0. Clearing it afterwards would lose that mark and the loop
            // would wait with no alarm armed.
            got_alarm = 0;
            if (s.final_phase)
                summary(s);
            send_request(s);
            continue;
        }
        if (!wait_readable(s))
            continue;
        if (v6)
            receive_one_v6(s);
        else
            receive_one_v4(s);
        // Ends the run early once enough distinct replies are in; duplicates do not count. With -c
        // 0 this test never holds.
        if (s.count && s.received >= s.count)
            summary(s);
    }
}

// -i: the interface's IPv4 address, or false.
bool interface_address(const char* name)
{
    // A name of at most 15 characters leaves the last byte of the zeroed field as terminator.
    if (strlen(name) > IFNAME_MAX)
        return false;
    ifreq ifr {};
    memcpy(ifr.ifr_name, name, strlen(name));
    // The socket serves only as a handle for the ioctl; nothing is sent on it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    int r = ioctl(fd, SIOCGIFADDR, &ifr);
    close(fd);
    if (r < 0 || ifr.ifr_addr.sa_family != AF_INET)
        return false;
    memcpy(&pinterfaceipsin, &ifr.ifr_addr, sizeof pinterfaceipsin);
    pinterfaceipsin.sin_port = 0;
    pinterfaceipsin_valid = true;
    return true;
}

// Tries HOST as a numeric IPv6 address, as a numeric IPv4 address, then by name for IPv6 and last
// for IPv4, so a name with both kinds of address is pinged over IPv6. The family stored in dest
// decides the protocol of the whole run.
bool resolve_target(ping_state& s)
{
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET6, s.host, &a6) == 1) {
        s.dest.sin6.sin6_family = AF_INET6;
        s.dest.sin6.sin6_addr = a6;
        s.dest_len = sizeof(sockaddr_in6);
        return true;
    }
    if (inet_pton(AF_INET, s.host, &a4) == 1) {
        s.dest.sin.sin_family = AF_INET;
        s.dest.sin.sin_addr = a4;
        s.dest_len = sizeof(sockaddr_in);
        return true;
    }
    hostent* h = ZPL_GPL_Gethostbyname(s.host, AF_INET6, nullptr);
    // The family and length are checked before 16 bytes are copied into the address. Only the
    // first address of the list is used.
    if (h && h->h_addrtype == AF_INET6 && h->h_length == 16 && h->h_addr_list[0]) {
        s.dest.sin6.sin6_family = AF_INET6;
        memcpy(&s.dest.sin6.sin6_addr, h->h_addr_list[0], 16);
        s.dest_len = sizeof(sockaddr_in6);
        return true;
    }
    h = ZPL_GPL_Gethostbyname(s.host, AF_INET, nullptr);
    if (h && h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list[0]) {
        s.dest.sin.sin_family = AF_INET;
        memcpy(&s.dest.sin.sin_addr, h->h_addr_list[0], 4);
        s.dest_len = sizeof(sockaddr_in);
        return true;
    }
    return false;
}

} // namespace

uint32_t ping_loss_percent(uint32_t sent, uint32_t received)
{
    if (!sent)
        return 0;
    // A stray reply to a request of another run cannot make the loss wrap.
    uint32_t lost = received < sent ? sent - received : 0;
    // The 64-bit product keeps large counts from overflowing, and the division rounds down: 1 lost
    // of 3 gives 33, and 1 lost of 1000 gives 0.
    return uint32_t(uint64_t(lost) * 100 / sent);
}

size_t ping_format_stats(char* out, size_t size, const ping_figures& f)
{
    uint32_t min = 0, max = 0, avg = 0;
    // With nothing measured, min_us still holds its starting maximum, so the three times stay 0
    // instead.
    if (f.rtt_count) {
        min = f.min_us;
        max = f.max_us;
        uint64_t div = uint64_t(f.received) + f.duplicates;
        avg = div ? uint32_t(f.sum_us / div) : 0;
    }
    int n = snprintf(out, size,
        "%d\nHost = %s\nSent = %ld\nReceive = %ld\nLost = %ld\n"
        "Min = %lu.%03lu ms\nMax = %lu.%03lu ms\nAverage = %lu.%03lu ms\n",
        f.done ? 1 : 0, f.host, (long)f.sent, (long)f.received,
        (long)ping_loss_percent(f.sent, f.received), (unsigned long)(min / 1000),
        (unsigned long)(min % 1000), (unsigned long)(max / 1000), (unsigned long)(max % 1000),
        (unsigned long)(avg / 1000), (unsigned long)(avg % 1000));
    if (n < 0)
        return 0;
    // snprintf returns the length the full text would have had; when it was cut, the bytes really
    // present are size - 1. SIZE must be at least 1.
    return size_t(n) < size ? size_t(n) : size - 1;
}

// Returns 1 when the -i interface has no address or HOST cannot be resolved; otherwise the process
// exits from summary and this call does not return.
int ping_run(int, char** argv)
{
    static ping_state s; // the run's record: one run per process
    const char *opt_c, *opt_W, *opt_i, *opt_s, *opt_I, *opt_t;
    // Exactly one argument, the host, is required, and -q and -v cancel each other so that the
    // later one wins.
    opt_complementary = "=1:q--v:v--q";
    // The pointers are filled in the order of the letters that take a value in ping_opts: c, W, i,
    // s, I, t. Each is set only if its option was given, hence the bit tests before use.
    s.opts = getopt32(argv, ping_opts, &opt_c, &opt_W, &opt_i, &opt_s, &opt_I, &opt_t);
    if (s.opts & OPT_c)
        s.count = xatoul(opt_c);
    if (s.opts & OPT_W)
        s.final_wait = xatoul(opt_W);
    if (s.opts & OPT_s)
        s.datalen = xatou16(opt_s);
    s.host = argv[optind];

    if ((s.opts & OPT_i) && !interface_address(opt_i)) {
        fputs("Interface not get address yet", stdout);
        fflush(stdout);
        return 1;
    }
    if (s.opts & OPT_I) {
        // An interface name is tried first; what is not one is taken as a source address. So
        // either ifname or source is set, not both.
        unsigned idx = if_nametoindex(opt_I);
        if (idx) {
            s.ifindex = idx;
            s.ifname = opt_I;
        } else {
            s.source = xdotted2sockaddr(opt_I, 0);
        }
    }
    // The low 16 bits of the process id, as the identifier field is 16 bits wide: process 70000
    // uses 4464. The judges use it to pick out this run's replies.
    s.ident = uint16_t(getpid());
    if (s.opts & OPT_w) {
        // Written before the lookup, so the failure path below has to remove it again.
        write_pid_file(s.ident);
        s.stats_mode = true;
    }
    if (!resolve_target(s)) {
        ob_error_msg("bad address '%s'", s.host);
        if (s.stats_mode)
            unlink(PING_PID_FILE);
        s.stats_mode = false;
        return 1;
    }
    if (s.dest.sa.sa_family == AF_INET6)
        inet_ntop(AF_INET6, &s.dest.sin6.sin6_addr, s.host_addr, sizeof s.host_addr);
    else
        inet_ntop(AF_INET, &s.dest.sin.sin_addr, s.host_addr, sizeof s.host_addr);
    // A source of the other family could not be bound to the socket, so it is dropped and the
    // kernel chooses. This comes before the heading is printed, which names the source really
    // used.
    if (s.source && s.source->u.sa.sa_family != s.dest.sa.sa_family) {
        free(s.source);
        s.source = nullptr;
    }

    printf("PING %s (%s)", s.host, s.host_addr);
    if (s.source) {
        char src[INET6_ADDRSTRLEN];
        const void* a = s.source->u.sa.sa_family == AF_INET6
            ? (const void*)&s.source->u.sin6.sin6_addr
            : (const void*)&s.source->u.sin.sin_addr;
        inet_ntop(s.source->u.sa.sa_family, a, src, sizeof src);
        printf(" from %s", src);
    }
    printf(": %d data bytes\n", int(s.datalen));
    fflush(stdout);

    // Alarm and interrupt are held back except while the loop waits.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGINT);
    // The previous mask is saved in wait_mask and then freed of both signals, so ppoll lets them
    // in even if the caller had blocked them.
    sigprocmask(SIG_BLOCK, &block, &s.wait_mask);
    sigdelset(&s.wait_mask, SIGALRM);
    sigdelset(&s.wait_mask, SIGINT);
    // Both handlers must be in place before run_exchange arms the first alarm, since an unhandled
    // SIGALRM ends the process. An interrupt that comes between the block and here stays pending
    // and is delivered in the first ppoll.
    struct sigaction sa { };
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = on_int;
    sigaction(SIGINT, &sa, nullptr);

    run_exchange(s);
}
