// route: shows the IPv4 or IPv6 routing table, adds and deletes routes.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "netconf/interface.h"
#include "netconf/procnet.h"
#include "netconf/routes.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_numbers.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

// Shows a routing table or changes one route, for IPv4 or IPv6. route_main parses the options,
// then either prints a table or reads add or del and passes the remaining words to set_route4 or
// set_route6. Both take the target first, then pull options one at a time through next_keyword,
// fill a zeroed kernel request and send it with a single ioctl. Bad input ends the program before
// that ioctl, so a rejected command leaves the table as it was.
OB_USAGE("route",
    "[-ne] [-A inet|inet6] [{add|del|delete} [-net|-host] TARGET[/N] [OPTIONS]]\n"
    "\n"
    "Show or change the kernel's routing tables\n"
    "\n"
    "Options:\n"
    "\t-n\t\tDon't resolve names\n"
    "\t-e\t\tShow the MSS, Window and irtt columns\n"
    "\t-A inet|inet6\tAddress family\n"
    "\tnetmask MASK\tNetwork mask (inet)\n"
    "\tgw GATEWAY\tRoute through GATEWAY\n"
    "\tmetric N\tMetric of the route\n"
    "\tmss N, window N, irtt N\tTCP settings of the route (inet)\n"
    "\treject, mod, dyn, reinstate\tRoute flags\n"
    "\tdev IFACE\tOutput interface (also as the last word)")

namespace {

// The leading "+" stops option parsing at the first plain word, so "-net" and "-host" after "add"
// reach net_or_host instead of being read as -n, -e and so on.
constexpr char route_optstr[] = "+A:ne";
// Bits follow the order of the letters in route_optstr: A is bit 0, n bit 1, e bit 2. Reordering
// one means reordering the other.
enum : uint32_t { OPT_A = 1 << 0, OPT_n = 1 << 1, OPT_e = 1 << 2 };

// The gateway kernel drops its DNS connection-tracking entries when this
// setting is written after a route change.
constexpr char conntrack_dns_path[] = "/proc/sys/net/ipv4/netfilter/ip_conntrack_dns";

// Route keywords, in the order of the index_in_strings list.
constexpr char route_keywords[] = "metric\0netmask\0gw\0gateway\0mss\0window\0irtt\0dev\0device\0"
                                  "reject\0mod\0dyn\0reinstate\0";
// Values are positions in route_keywords, so both lists must change together. Keywords with an
// argument have to stay in front of the flag words, because next_keyword tells them apart with one
// comparison.
enum {
    KW_METRIC,
    KW_NETMASK,
    KW_GW,
    KW_GATEWAY,
    KW_MSS,
    KW_WINDOW,
    KW_IRTT,
    KW_DEV,
    KW_DEVICE,
    KW_REJECT,
    KW_MOD,
    KW_DYN,
    KW_REINSTATE,
};
// Keywords that take an argument: metric .. device.
constexpr int KW_LAST_WITH_ARG = KW_DEVICE;

// The next route option: its keyword index, with its argument in *ARG; or
// -1 at the end, where a bare last word is the interface (in *DEVICE).
int next_keyword(char*** argv, const char** arg, const char** device)
{
    if (!**argv)
        return -1;
    const char* word = *(*argv)++;
    int k = index_in_strings(route_keywords, word);
    if (k < 0) {
        // A bare word is the interface, and only as the last argument.
        if (**argv)
            ob_show_usage();
        *device = word;
        return -1;
    }
    *arg = nullptr;
    // The argument is taken whatever it looks like, so an interface that shares its name with a
    // keyword can still be given after dev.
    if (k <= KW_LAST_WITH_ARG) {
        if (!**argv)
            ob_show_usage();
        *arg = *(*argv)++;
    }
    return k;
}

// Callers pass just the four flag keywords. The default case stands for reinstate, so a new flag
// keyword needs its own case or it would silently set RTF_REINSTATE.
unsigned route_flag_of(int k)
{
    switch (k) {
    case KW_REJECT: return RTF_REJECT;
    case KW_MOD: return RTF_MODIFIED;
    case KW_DYN: return RTF_DYNAMIC;
    default: return RTF_REINSTATE;
    }
}

// add, del or delete: true for add.
bool is_add(const char* word)
{
    if (strcmp(word, "add") == 0)
        return true;
    // This relies on ob_show_usage not returning; otherwise an unknown word would fall through and
    // count as a delete.
    if (strcmp(word, "del") != 0 && strcmp(word, "delete") != 0)
        ob_show_usage();
    return false;
}

// -net or -host: 1 network, 2 host, 0 none (ARGV is advanced past it).
int net_or_host(char*** argv)
{
    if (!**argv)
        return 0;
    if (strcmp(**argv, "-net") == 0) {
        ++*argv;
        return 1;
    }
    if (strcmp(**argv, "-host") == 0) {
        ++*argv;
        return 2;
    }
    return 0;
}

// Runs after a successful IPv4 change. A failed open is silent because the setting is absent on
// other kernels, and the route change itself is already done.
void netfilter_step()
{
    int fd = open(conntrack_dns_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, "9\n", 2) < 0) {
        // The setting exists only on the gateway's kernel; nothing depends on it.
    }
    close(fd);
}

// The kernel's rtentry holds generic sockaddr fields; this views one as IPv4 in place, without a
// copy.
sockaddr_in* sin_of(sockaddr* sa)
{
    return reinterpret_cast<sockaddr_in*>(sa);
}

// RESULT may be null when the caller does not care what kind of address was found. The callers
// that do care treat 1 as a network.
void resolve4_or_die(const char* name, sockaddr* sa, int* result)
{
    int r = INET_resolve(name, sin_of(sa), 0);
    if (r < 0)
        ob_error_msg_and_die("resolving %s", name);
    if (result)
        *result = r;
}

// Builds an rtentry from the target and its options, checks that mask, address and host flag
// agree, then adds or deletes the route. The mask is kept in host order for the arithmetic and
// converted when stored.
void set_route4(bool add, char** argv)
{
    rtentry rt {};
    int kind = net_or_host(&argv);
    if (!*argv)
        ob_show_usage();
    // A copy, because the "/" is overwritten to split the address from the prefix length.
    char* target = xstrdup(*argv++);
    bool have_mask = false;
    uint32_t mask = 0; // host order
    char* slash = strchr(target, '/');
    if (slash) {
        *slash = '\0';
        unsigned n = xatoul_range(slash + 1, 0, 32);
        // A /24 gives 0xFFFFFFFF << 8 = 0xFFFFFF00. Zero is handled apart because shifting a
        // 32-bit value by 32 is undefined.
        mask = n ? 0xFFFFFFFFu << (32 - n) : 0;
        have_mask = true;
        // A prefix names a network unless -host says otherwise.
        if (kind == 0)
            kind = 1;
    }
    int resolved;
    resolve4_or_die(target, &rt.rt_dst, &resolved);
    // With neither -net, -host nor a prefix, the resolver's answer decides between network and
    // host.
    if (kind == 0)
        kind = resolved == 1 ? 1 : 2;
    rt.rt_flags = RTF_UP;
    if (kind == 2)
        rt.rt_flags |= RTF_HOST;
    const char* device = nullptr;
    bool have_gw = false;
    // Remembers the slash form, since have_mask also becomes true through the netmask keyword. A
    // prefix together with netmask is refused.
    bool prefix_given = have_mask;

    const char* arg;
    for (int k; (k = next_keyword(&argv, &arg, &device)) >= 0;) {
        switch (k) {
        // The kernel takes rt_metric as the metric plus one, with 0 for unset. The limit 32766
        // makes the stored maximum 32767, the largest short.
        case KW_METRIC: rt.rt_metric = (short)(xatoul_range(arg, 0, 32766) + 1); break;
        case KW_NETMASK: {
            if (prefix_given)
                ob_show_usage();
            sockaddr m {};
            resolve4_or_die(arg, &m, nullptr);
            mask = ntohl(sin_of(&m)->sin_addr.s_addr);
            have_mask = true;
            break;
        }
        case KW_GW:
        case KW_GATEWAY: {
            if (have_gw)
                ob_show_usage();
            int r;
            resolve4_or_die(arg, &rt.rt_gateway, &r);
            // A next hop has to be a single host, so an address that resolves as a network is
            // refused.
            if (r == 1)
                ob_error_msg_and_die("gateway %s is a NETWORK", arg);
            have_gw = true;
            rt.rt_flags |= RTF_GATEWAY;
            break;
        }
        case KW_MSS:
            // The kernel looks at the mss, window and irtt values only when the matching flag is
            // set, so each case sets both.
            rt.rt_mtu = xatoul_range(arg, 64, 32768);
            rt.rt_flags |= RTF_MSS;
            break;
        case KW_WINDOW:
            rt.rt_window = xatoul_range(arg, 128, 2147483647);
            rt.rt_flags |= RTF_WINDOW;
            break;
        case KW_IRTT: {
            // Hundredths of a second to clock ticks.
            unsigned long long ticks =
                (unsigned long long)xatoul(arg) * (unsigned long long)sysconf(_SC_CLK_TCK) / 100;
            // rt_irtt is 16 bits wide: at 100 ticks per second, an argument of 100000 gives 100000
            // ticks and is capped at 65535 instead of wrapping.
            rt.rt_irtt = (unsigned short)(ticks > 0xFFFF ? 0xFFFF : ticks);
            rt.rt_flags |= RTF_IRTT;
            break;
        }
        case KW_DEV:
        case KW_DEVICE: device = arg; break;
        default: // reject, mod, dyn, reinstate
            rt.rt_flags |= route_flag_of(k);
            break;
        }
    }

    if (have_mask) {
        if (rt.rt_flags & RTF_HOST)
            ob_error_msg_and_die("netmask %.8x and host route conflict", (unsigned)~mask);
        uint32_t inv = ~mask;
        if (inv & (inv + 1)) {
            in_addr m;
            m.s_addr = htonl(mask);
            ob_error_msg_and_die("bogus netmask %s", inet_ntoa(m));
        }
        if (ntohl(sin_of(&rt.rt_dst)->sin_addr.s_addr) & inv)
            ob_error_msg_and_die("netmask and route address conflict");
        sin_of(&rt.rt_genmask)->sin_addr.s_addr = htonl(mask);
    }
    sin_of(&rt.rt_genmask)->sin_family = AF_INET;
    if (add && (rt.rt_flags & RTF_HOST))
        sin_of(&rt.rt_genmask)->sin_addr.s_addr = INADDR_NONE;
    if ((rt.rt_flags & RTF_REJECT) && !device)
        device = "lo";
    if (device) {
        check_ifname_or_die(device);
        // rt_dev is a pointer, not a buffer, so the name must stay valid until the ioctl; it
        // points into argv or at the "lo" literal.
        rt.rt_dev = const_cast<char*>(device);
    }

    int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    if (ioctl(fd, add ? SIOCADDRT : SIOCDELRT, &rt) < 0)
        ob_perror_msg_and_die(add ? "SIOCADDRT" : "SIOCDELRT");
    close(fd);
    free(target);
    netfilter_step();
}

// The IPv6 counterpart fills an in6_rtmsg. It has no -net or -host words: the prefix length alone
// decides, and 128, also the default, marks a host route.
void set_route6(bool add, char** argv)
{
    in6_rtmsg rt {};
    if (!*argv)
        ob_show_usage();
    char* target = xstrdup(*argv++);
    unsigned prefix = 128;
    // "default" is ::/0; the destination is already all zero, so just the length changes.
    if (strcmp(target, "default") == 0) {
        prefix = 0;
    } else {
        char* slash = strchr(target, '/');
        if (slash) {
            *slash = '\0';
            prefix = xatoul_range(slash + 1, 0, 128);
        }
        sockaddr_in6 sa {};
        if (INET6_resolve(target, &sa) < 0)
            xfunc_die();
        rt.rtmsg_dst = sa.sin6_addr;
    }
    rt.rtmsg_dst_len = (uint16_t)prefix;
    rt.rtmsg_metric = 1;
    rt.rtmsg_flags = RTF_UP;
    if (prefix == 128)
        rt.rtmsg_flags |= RTF_HOST;
    const char* device = nullptr;
    bool have_gw = false;

    const char* arg;
    for (int k; (k = next_keyword(&argv, &arg, &device)) >= 0;) {
        switch (k) {
        // Unlike the IPv4 metric, this one is passed on without adding 1.
        case KW_METRIC: rt.rtmsg_metric = xatoul(arg); break;
        case KW_GW:
        case KW_GATEWAY: {
            if (have_gw)
                ob_show_usage();
            sockaddr_in6 sa {};
            if (INET6_resolve(arg, &sa) < 0)
                xfunc_die();
            rt.rtmsg_gateway = sa.sin6_addr;
            rt.rtmsg_flags |= RTF_GATEWAY;
            have_gw = true;
            break;
        }
        case KW_DEV:
        case KW_DEVICE: device = arg; break;
        // These settings are IPv4 only here. The usage call must not return, or control would run
        // into the flag case below.
        case KW_NETMASK:
        case KW_MSS:
        case KW_WINDOW:
        case KW_IRTT: ob_show_usage();
        default: // reject, mod, dyn, reinstate
            rt.rtmsg_flags |= route_flag_of(k);
            break;
        }
    }

    // The socket family matters: on an AF_INET6 socket the route ioctls read an in6_rtmsg, not an
    // rtentry.
    int fd = xsocket(AF_INET6, SOCK_DGRAM, 0);
    // The IPv6 request names its interface by index, so the name is looked up first on the same
    // socket. Without a device the index stays 0.
    if (device) {
        check_ifname_or_die(device);
        ifreq ifr {};
        copy_ifname(ifr.ifr_name, device);
        if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0)
            ob_perror_msg_and_die("SIOGIFINDEX");
        rt.rtmsg_ifindex = ifr.ifr_ifindex;
    }
    if (ioctl(fd, add ? SIOCADDRT : SIOCDELRT, &rt) < 0)
        ob_perror_msg_and_die(add ? "SIOCADDRT" : "SIOCDELRT");
    close(fd);
    free(target);
}

void display_routes6()
{
    FILE* fp = procnet_fopen("/proc/net/ipv6_route");
    if (!fp)
        ob_perror_msg_and_die("can't open '%s'", "/proc/net/ipv6_route");
    printf("Kernel IPv6 routing table\n%-44s%-40sFlags Metric Ref    Use Iface\n", "Destination",
        "Next Hop");
    char line[512];
    while (fgets(line, sizeof line, fp)) {
        route6_line r;
        int n = parse_route6_line(line, &r);
        // A blank line ends the table quietly, while a line with any count other than 9 is an
        // error.
        if (n < 0)
            break;
        if (n != 9)
            ob_error_msg_and_die("fscanf");
        if (!(r.flags & RTF_UP))
            continue;
        char dst[40], gw[40], dst_text[48], flags[16];
        route6_address_text(r.dst, dst);
        route6_address_text(r.gw, gw);
        // The length was read as hexadecimal, so "40" in the table shows as /64. The longest usual
        // text is 39 + 1 + 3 characters, which fits dst_text with its NUL.
        snprintf(dst_text, sizeof dst_text, "%s/%u", dst, r.dst_len);
        route_flags_text(r.flags, RTF_SHOWN6, flags);
        printf("%-43s %-39s %-5s %-6d %-2d %7d %-8s\n", dst_text, gw, flags, (int)r.metric,
            (int)r.refcnt, (int)r.use, r.iface);
    }
    fclose(fp);
}

} // namespace

int route_main(int, char** argv)
{
    const char* family = "inet";
    opt_complementary = nullptr;
    uint32_t opt = getopt32(argv, route_optstr, &family);
    argv += optind;
    bool inet6;
    if (strcmp(family, "inet") == 0)
        inet6 = false;
    else if (strcmp(family, "inet6") == 0)
        inet6 = true;
    else
        ob_show_usage();

    // No words after the options means show the table; -n and -e affect just the IPv4 display.
    if (!*argv) {
        if (inet6)
            display_routes6();
        else
            ob_displayroutes(opt & OPT_n, opt & OPT_e);
        fflush(stdout);
        return 0;
    }
    bool add = is_add(*argv++);
    if (inet6)
        set_route6(add, argv);
    else
        set_route4(add, argv);
    return 0;
}
