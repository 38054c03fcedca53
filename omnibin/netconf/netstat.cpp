// netstat: the TCP, UDP, raw and UNIX sockets from /proc/net, or the routes.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "netconf/procnet.h"
#include "netconf/routes.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

// Turns the command options into one set of selection flags, then prints either the routing table
// or the matching sockets from the /proc/net tables. netstat_main builds a netstat_state that the
// display functions only read. show_inet_file handles the TCP, UDP and raw tables for both address
// families, and show_unix the UNIX one. Both open their table through open_table, which consumes
// the header line, then parse, filter and print line by line. A missing table gives a message and
// the next one is still tried.
OB_USAGE("netstat",
    "[-laentuwxrW]\n"
    "\n"
    "Display networking information\n"
    "\n"
    "Options:\n"
    "\t-l\tShow only listening sockets\n"
    "\t-a\tShow listening and connected sockets\n"
    "\t-e\tWith -r: Metric, Ref and Use columns\n"
    "\t-n\tDon't resolve names\n"
    "\t-t\tTCP sockets\n"
    "\t-u\tUDP sockets\n"
    "\t-w\tRaw sockets\n"
    "\t-x\tUnix sockets\n"
    "\t-r\tShow the routing table\n"
    "\t-W\tWide address columns")

namespace {

// The position of a letter sets its bit in the result of getopt32: 'l' is first and gives bit 0,
// 'W' is tenth and gives bit 9. The OPT_ constants below must follow the same order.
constexpr char netstat_optstr[] = "laentuwxrW";
enum : uint32_t {
    OPT_l = 1 << 0,
    OPT_a = 1 << 1,
    OPT_e = 1 << 2,
    OPT_n = 1 << 3,
    OPT_t = 1 << 4,
    OPT_u = 1 << 5,
    OPT_w = 1 << 6,
    OPT_x = 1 << 7,
    OPT_r = 1 << 8,
    OPT_W = 1 << 9,
};

// Selection flags.
enum : unsigned {
    NETSTAT_CONNECTED = 0x01,
    NETSTAT_LISTENING = 0x02,
    NETSTAT_NUMERIC = 0x04,
    NETSTAT_TCP = 0x10,
    NETSTAT_UDP = 0x20,
    NETSTAT_RAW = 0x40,
    NETSTAT_UNIX = 0x80,
    // The union of the four protocol bits, used both as the default and as the mask that clears
    // them.
    NETSTAT_ALLPROTO = 0xF0,
};

// Indexed by the kernel's TCP state number, so the order is fixed and the empty first row keeps
// ESTABLISHED at 1 and LISTEN at 10. The width of 12 just fits "ESTABLISHED" and its NUL.
constexpr char tcp_states[][12] = {"", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1",
    "FIN_WAIT2", "TIME_WAIT", "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING"};

// Socket flags of /proc/net/unix.
constexpr unsigned long SO_ACCEPTCON_ = 0x10000;
constexpr unsigned long SO_WAITDATA_ = 0x20000;
constexpr unsigned long SO_NOSPACE_ = 0x40000;

struct netstat_state {
    unsigned flags;
    bool wide;
};

enum inet_kind { KIND_TCP, KIND_UDP, KIND_RAW };
// Indexed by inet_kind, so both lists keep the same order. The names also serve as the protocol
// argument of getservbyport.
constexpr const char* kind_names[] = {"tcp", "udp", "raw"};

const char* servers_text(unsigned flags)
{
    // Both bits must be tested first, since the NETSTAT_LISTENING test alone would also match the
    // combined selection.
    if ((flags & (NETSTAT_CONNECTED | NETSTAT_LISTENING)) ==
        (NETSTAT_CONNECTED | NETSTAT_LISTENING))
        return "(servers and established)";
    if (flags & NETSTAT_LISTENING)
        return "(only servers)";
    return "(w/o servers)";
}

// Opens a table and reads its header line into LINE; null (after the
// message) when there is no table.
FILE* open_table(const char* path, const char* title, char* line, int size)
{
    FILE* f = procnet_fopen(path);
    if (!f) {
        // errno still belongs to the failed open here, so no other call may come between. A table
        // that does not exist means the kernel lacks the protocol and gets its own wording.
        if (errno == ENOENT)
            ob_error_msg("no support for '%s' on this system", title);
        else
            ob_perror_msg("%s", path);
        return nullptr;
    }
    // An empty table returns null without a message, and the caller prints no rows.
    if (!fgets(line, size, f)) {
        fclose(f);
        return nullptr;
    }
    return f;
}

// "ADDRESS:PORT" into OUT.
void address_text(const netstat_state* st, int family, const in6_addr* a, unsigned port,
    const char* proto, char* out, size_t size)
{
    bool numeric = st->flags & NETSTAT_NUMERIC;
    char host[128];
    sockaddr_storage ss {};
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        // An IPv4 address travels in the first 32-bit word of the in6_addr, already in network
        // order, so it is copied without conversion.
        sin->sin_addr.s_addr = a->s6_addr32[0];
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = *a;
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    // A name when the resolver knows one, else the number.
    char* name = numeric ? nullptr : xmalloc_sockaddr2host_noport(sa);
    if (name) {
        snprintf(host, sizeof host, "%s", name);
        free(name);
    } else {
        inet_ntop(family, family == AF_INET ? (const void*)&a->s6_addr32[0] : (const void*)a, host,
            sizeof host);
    }
    char portbuf[32];
    const char* port_text = portbuf;
    // Port 0 means no particular port and shows as "*", in numeric mode too.
    if (port == 0) {
        port_text = "*";
    } else {
        snprintf(portbuf, sizeof portbuf, "%u", port);
        if (!numeric) {
            // getservbyport expects the port in network order. Its result is static storage, so
            // s_name has to be copied into OUT before the next lookup, as the final snprintf does.
            const servent* se = getservbyport(htons((uint16_t)port), proto);
            if (se)
                port_text = se->s_name;
        }
    }
    snprintf(out, size, "%s:%s", host, port_text);
}

void show_inet_file(const netstat_state* st, inet_kind kind, const char* path, const char* title)
{
    char line[1024];
    FILE* f = open_table(path, title, line, sizeof line);
    if (!f)
        return;
    while (fgets(line, sizeof line, f)) {
        inet_line r;
        if (parse_inet_line(line, &r) < 10) {
            ob_error_msg("warning, got bogus %s line", kind_names[kind]);
            continue;
        }
        bool listening;
        if (kind == KIND_TCP) {
            // A TCP socket counts as listening when it has no remote port; UDP and raw sockets
            // when their remote address is all zeros. An unconnected UDP socket is therefore
            // hidden unless -l or -a is given.
            listening = r.remote_port == 0;
        } else {
            static constexpr in6_addr zero {};
            listening = memcmp(&r.remote, &zero, sizeof zero) == 0;
        }
        if (!(st->flags & (listening ? NETSTAT_LISTENING : NETSTAT_CONNECTED)))
            continue;
        char local[192], remote[192], state_num[16];
        address_text(st, r.family, &r.local, r.local_port, kind_names[kind], local, sizeof local);
        address_text(
            st, r.family, &r.remote, r.remote_port, kind_names[kind], remote, sizeof remote);
        const char* state;
        if (kind == KIND_TCP) {
            // The bounds check keeps a state number beyond the table from indexing past its end;
            // such a state prints "UNKNOWN".
            state = r.state < sizeof tcp_states / sizeof tcp_states[0] ? tcp_states[r.state]
                                                                       : "UNKNOWN";
        } else if (kind == KIND_UDP) {
            // UDP reuses the TCP state numbers: 1 is a connected socket, and 7, the normal
            // unconnected one, is left blank.
            state = r.state == 1 ? "ESTABLISHED" : r.state == 7 ? "" : "UNKNOWN";
        } else {
            snprintf(state_num, sizeof state_num, "%u", r.state);
            state = state_num;
        }
        // The address widths 23 and 51 must match w in netstat_main, which lays out the header.
        // The kind name plus three spaces fills the six columns of "Proto ".
        printf(
            st->wide ? "%s   %6ld %6ld %-51s %-51s %-12s\n" : "%s   %6ld %6ld %-23s %-23s %-12s\n",
            kind_names[kind], (long)r.rxq, (long)r.txq, local, remote, state);
    }
    fclose(f);
}

const char* unix_type(unsigned type)
{
    switch (type) {
    case SOCK_STREAM: return "STREAM";
    case SOCK_DGRAM: return "DGRAM";
    case SOCK_RAW: return "RAW";
    case SOCK_RDM: return "RDM";
    case SOCK_SEQPACKET: return "SEQPACKET";
    default: return "UNKNOWN";
    }
}

const char* unix_state(unsigned state, unsigned long flags)
{
    switch (state) {
    case 0: return "FREE";
    // State 1 is an unconnected socket. Only the accept flag tells a listening one from an idle
    // one, whose state column stays blank.
    case 1: return (flags & SO_ACCEPTCON_) ? "LISTENING" : "";
    case 2: return "CONNECTING";
    case 3: return "CONNECTED";
    case 4: return "DISCONNECTING";
    default: return "UNKNOWN";
    }
}

void show_unix(const netstat_state* st)
{
    printf("Active UNIX domain sockets %s\nProto RefCnt Flags       Type       State         "
           "I-Node Path\n",
        servers_text(st->flags));
    // Paths may be up to 108 bytes; a longer line is only cut, never overrun.
    char line[1024];
    FILE* f = open_table("/proc/net/unix", "AF UNIX", line, sizeof line);
    if (!f)
        return;
    while (fgets(line, sizeof line, f)) {
        unix_line r;
        if (parse_unix_line(line, &r) < 7) { // the line end is cut either way
            ob_error_msg("got bogus unix line '%s'", line);
            continue;
        }
        // An idle state 1 socket without the accept flag falls under NETSTAT_CONNECTED, so the
        // default display includes it.
        bool listening = r.state == 1 && (r.flags & SO_ACCEPTCON_);
        if (!(st->flags & (listening ? NETSTAT_LISTENING : NETSTAT_CONNECTED)))
            continue;
        char flags[16];
        // The longest text, "[ ACC W N ]", has 11 characters, which fits the buffer and is exactly
        // the width of the Flags column.
        snprintf(flags, sizeof flags, "[ %s%s%s]", (r.flags & SO_ACCEPTCON_) ? "ACC " : "",
            (r.flags & SO_WAITDATA_) ? "W " : "", (r.flags & SO_NOSPACE_) ? "N " : "");
        printf("%-5s %-6ld %-11s %-10s %-13s %6lu %s\n", r.proto ? "??" : "unix", (long)r.refcnt,
            flags, unix_type(r.type), unix_state(r.state, r.flags), (unsigned long)r.inode, r.path);
    }
    fclose(f);
}

} // namespace

int netstat_main(int, char** argv)
{
    opt_complementary = nullptr;
    uint32_t opt = getopt32(argv, netstat_optstr);
    netstat_state st {};
    st.flags = NETSTAT_CONNECTED | NETSTAT_ALLPROTO;
    // -l drops the connected sockets and -a does not bring them back, so -l and -a together show
    // only listening ones. -a alone keeps both.
    if (opt & OPT_l)
        st.flags &= ~NETSTAT_CONNECTED;
    if (opt & (OPT_l | OPT_a))
        st.flags |= NETSTAT_LISTENING;
    if (opt & OPT_n)
        st.flags |= NETSTAT_NUMERIC;
    // Naming any protocol replaces the default of all four; several add up, so -t -u shows TCP and
    // UDP.
    if (opt & (OPT_t | OPT_u | OPT_w | OPT_x)) {
        st.flags &= ~NETSTAT_ALLPROTO;
        if (opt & OPT_t)
            st.flags |= NETSTAT_TCP;
        if (opt & OPT_u)
            st.flags |= NETSTAT_UDP;
        if (opt & OPT_w)
            st.flags |= NETSTAT_RAW;
        if (opt & OPT_x)
            st.flags |= NETSTAT_UNIX;
    }
    st.wide = opt & OPT_W;
    // -r takes precedence: the socket selections are ignored, and only -n and -e still matter.
    if (opt & OPT_r) {
        ob_displayroutes(opt & OPT_n, !(opt & OPT_e));
        return 0;
    }

    if (st.flags & (NETSTAT_TCP | NETSTAT_UDP | NETSTAT_RAW)) {
        printf("Active Internet connections %s", servers_text(st.flags));
        int w = st.wide ? 51 : 23;
        printf("\nProto Recv-Q Send-Q %-*s %-*s State\n", w, "Local Address", w, "Foreign Address");
        struct source {
            unsigned flag;
            inet_kind kind;
            // 15 bytes just fit the longest entry, such as "/proc/net/tcp6", with its NUL; the
            // same holds for the titles.
            char path[15];
            char title[15];
        };
        static constexpr source sources[] = {
            {NETSTAT_TCP, KIND_TCP, "/proc/net/tcp", "AF INET (tcp)"},
            {NETSTAT_TCP, KIND_TCP, "/proc/net/tcp6", "AF INET6 (tcp)"},
            {NETSTAT_UDP, KIND_UDP, "/proc/net/udp", "AF INET (udp)"},
            {NETSTAT_UDP, KIND_UDP, "/proc/net/udp6", "AF INET6 (udp)"},
            {NETSTAT_RAW, KIND_RAW, "/proc/net/raw", "AF INET (raw)"},
            {NETSTAT_RAW, KIND_RAW, "/proc/net/raw6", "AF INET6 (raw)"},
        };
        // The IPv4 and IPv6 tables of a protocol share one flag, so -t reads both and their rows
        // appear under the single header above.
        for (const source& s : sources)
            if (st.flags & s.flag)
                show_inet_file(&st, s.kind, s.path, s.title);
    }
    if (st.flags & NETSTAT_UNIX)
        show_unix(&st);
    return 0;
}
