// ifconfig: shows interfaces, or applies settings to one, keyword by keyword.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "netconf/interface.h"
#include "ob_frame.h"
#include "ob_messages.h"
#include "ob_numbers.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

// Shows interfaces, or changes one by a sequence of ioctls driven by a table of keywords.
// ifconfig_main hands over to display_interfaces when at most a name is given; otherwise it opens
// a datagram socket and lets apply walk the remaining words. A word found in the table is handled
// according to its kind, and other words are taken as an address. ifconfig_state carries the last
// plain address and mask from word to word, so the order of the words matters. Each setting takes
// effect at once, so an error later in the line leaves the earlier ones in place.
OB_USAGE("ifconfig",
    "[-a] [IFACE [[inet] ADDRESS[/N]] [KEYWORD [VALUE]]...]\n"
    "\n"
    "Show or configure network interfaces\n"
    "\n"
    "Options:\n"
    "\t-a\t\t\tShow all interfaces, also those that are down\n"
    "\t[-]arp, [-]trailers, [-]promisc, [-]multicast, [-]allmulti, [-]dynamic\n"
    "\t\t\t\tInterface flags ('-' clears or negates)\n"
    "\tup | down\t\tBring the interface up or down\n"
    "\tnetmask MASK\t\tIPv4 netmask\n"
    "\t[-]broadcast [ADDR|+]\tBroadcast address (+: from address and netmask)\n"
    "\t[-]pointopoint [ADDR]\tPeer address\n"
    "\tdstaddr ADDR\t\tDestination address\n"
    "\tadd|del ADDR[/N]\tAdd or remove an IPv6 address\n"
    "\thw ether MAC\t\tHardware address\n"
    "\tmtu N, metric N, txqueuelen N\n"
    "\tmem_start N, io_addr N, irq N\n"
    "\tkeepalive N, outfill N")

namespace {

// Private ioctls of the serial-line driver.
constexpr unsigned long SIOCSKEEPALIVE_ = SIOCDEVPRIVATE;
constexpr unsigned long SIOCSOUTFILL_ = SIOCDEVPRIVATE + 2;
constexpr uint16_t IFF_DYNAMIC_ = 0x8000;

// What a keyword does.
enum kind : unsigned char {
    K_FLAGS, // set / clear flag bits
    K_NUMBER, // ioctl with an int in ifr_ifru
    K_PRIVATE, // ioctl with a number in ifr_data
    K_MAP, // device map field
    K_ADDR, // ioctl with an IPv4 address
    K_IPV6, // add / del
    K_HW,
    K_INET, // "inet": skipped
};

// Fields of the device map.
enum map_field : unsigned char { MAP_MEM_START, MAP_IO_ADDR, MAP_IRQ };

// Row flags.
constexpr unsigned char ARG = 1; // takes an argument
constexpr unsigned char NEGATABLE = 2; // has a "-" form (clears SET / sets CLEAR)
// Makes set_address remember the mask for "broadcast +" and refuse a second one.
constexpr unsigned char NETMASK = 4;
// Lets the argument be "+", which computes the address instead of parsing it.
constexpr unsigned char BROADCAST = 8;

// Texts held in the rows, not pointed to: the table then needs no relocation
// at start and stays in read-only data.
struct keyword {
    // The longest name, "pointopoint", has 11 characters and fills the array with its terminator;
    // a longer one would not compile.
    char name[12];
    kind k;
    unsigned char flags;
    // Rows of kind K_MAP hold a map_field value here, which set_map switches on. Flag rows hold 0
    // and send no request of their own.
    unsigned long request; // ioctl, or the map field
    char ioctl_name[12]; // after "SIOC"
    // The form with "-" swaps the two. "arp" clears IFF_NOARP, so "-arp" sets it, while "promisc"
    // sets its bit and "-promisc" clears it.
    uint16_t set, clear; // flag bits of the positive form
};

// Names must be unique: the search in apply does not stop at the first match, so a later duplicate
// would win.
constexpr keyword keywords[] = {
    {"metric", K_NUMBER, ARG, SIOCSIFMETRIC, "SIFMETRIC", 0, 0},
    {"mtu", K_NUMBER, ARG, SIOCSIFMTU, "SIFMTU", 0, 0},
    {"txqueuelen", K_NUMBER, ARG, SIOCSIFTXQLEN, "SIFTXQLEN", 0, 0},
    {"dstaddr", K_ADDR, ARG, SIOCSIFDSTADDR, "SIFDSTADDR", 0, 0},
    {"netmask", K_ADDR, ARG | NETMASK, SIOCSIFNETMASK, "SIFNETMASK", 0, 0},
    {"broadcast", K_ADDR, ARG | NEGATABLE | BROADCAST, SIOCSIFBRDADDR, "SIFBRDADDR", IFF_BROADCAST,
        0},
    {"hw", K_HW, ARG, SIOCSIFHWADDR, "SIFHWADDR", 0, 0},
    {"pointopoint", K_ADDR, ARG | NEGATABLE, SIOCSIFDSTADDR, "SIFDSTADDR", IFF_POINTOPOINT, 0},
    {"keepalive", K_PRIVATE, ARG, SIOCSKEEPALIVE_, "SKEEPALIVE", 0, 0},
    {"outfill", K_PRIVATE, ARG, SIOCSOUTFILL_, "SOUTFILL", 0, 0},
    {"mem_start", K_MAP, ARG, MAP_MEM_START, "SIFMAP", 0, 0},
    {"io_addr", K_MAP, ARG, MAP_IO_ADDR, "SIFMAP", 0, 0},
    {"irq", K_MAP, ARG, MAP_IRQ, "SIFMAP", 0, 0},
    {"add", K_IPV6, ARG, SIOCSIFADDR, "SIFADDR", 0, 0},
    {"del", K_IPV6, ARG, SIOCDIFADDR, "DIFADDR", 0, 0},
    {"arp", K_FLAGS, NEGATABLE, 0, "", 0, IFF_NOARP},
    {"trailers", K_FLAGS, NEGATABLE, 0, "", 0, IFF_NOTRAILERS},
    {"promisc", K_FLAGS, NEGATABLE, 0, "", IFF_PROMISC, 0},
    {"multicast", K_FLAGS, NEGATABLE, 0, "", IFF_MULTICAST, 0},
    {"allmulti", K_FLAGS, NEGATABLE, 0, "", IFF_ALLMULTI, 0},
    {"dynamic", K_FLAGS, NEGATABLE, 0, "", IFF_DYNAMIC_, 0},
    {"up", K_FLAGS, 0, 0, "", IFF_UP | IFF_RUNNING, 0},
    {"down", K_FLAGS, 0, 0, "", 0, IFF_UP},
    {"inet", K_INET, 0, 0, "", 0, 0},
};

// A plain address: SIOCSIFADDR, then up and running.
constexpr keyword plain_address = {
    "", K_ADDR, ARG, SIOCSIFADDR, "SIFADDR", IFF_UP | IFF_RUNNING, 0};

// The IPv6 address request of the kernel (linux/ipv6.h, which clashes with
// the C library's netinet/in.h).
struct in6_ifreq {
    in6_addr ifr6_addr;
    uint32_t ifr6_prefixlen;
    int ifr6_ifindex;
};
// The kernel reads this layout byte for byte: 16 for the address and 4 each for the prefix length
// and the index.
static_assert(sizeof(in6_ifreq) == 24);

struct ifconfig_state {
    int fd;
    const char* ifname;
    // Filled only by a plain IPv4 address, and valid only once have_host is set, since 0 is a
    // possible address.
    uint32_t host; // network order, for "broadcast +"
    uint32_t mask;
    bool have_host, have_mask;
};

void set_ifreq_name(ifreq* ifr, const char* name)
{
    memset(ifr, 0, sizeof *ifr);
    copy_ifname(ifr->ifr_name, name);
}

void do_ioctl(int fd, unsigned long request, void* arg, const char* name)
{
    // name is the part after "SIOC", so the table need not repeat the prefix in each row.
    if (ioctl(fd, request, arg) < 0)
        ob_perror_msg_and_die("SIOC%s", name);
}

void change_flags(ifconfig_state* st, uint16_t set, uint16_t clear)
{
    ifreq ifr;
    set_ifreq_name(&ifr, st->ifname);
    // The kernel takes the whole flag word, so the current one is read first and bits in neither
    // set nor clear survive. With flags 0x1003, "promisc" (0x100) writes back 0x1103.
    if (ioctl(st->fd, SIOCGIFFLAGS, &ifr) < 0)
        ob_perror_msg_and_die("SIOCGIFFLAGS");
    // ifr_flags is a signed short. Going through uint16_t keeps bit 0x8000 from being extended
    // into the upper bits of the int during the calculation.
    ifr.ifr_flags = (short)(((uint16_t)ifr.ifr_flags & ~clear) | set);
    if (ioctl(st->fd, SIOCSIFFLAGS, &ifr) < 0)
        ob_perror_msg_and_die("SIOCSIFFLAGS");
}

// Numbers with base detection (decimal, 0x hexadecimal, 0 octal).
uint32_t number_arg(const char* s, uint32_t upper)
{
    // errno is put back after the conversion, so the caller's value survives a successful call.
    int saved = errno;
    char* end;
    uint32_t v = ob_strtoul(s, &end, 0);
    bool bad = errno != 0 || end == s;
    errno = saved;
    if (bad)
        ob_error_msg_and_die("invalid number '%s'", s);
    // upper itself is allowed: with 0xFF, 255 passes and 256 ends the program. The prefix of the
    // text sets the base, so "0x10" is 16 and "010" is 8.
    if (v > upper)
        ob_error_msg_and_die("number %s is not in 0..%lu range", s, (unsigned long)upper);
    return v;
}

// An address argument: "default", or a numeric or named IPv4 or IPv6
// address with an optional "/N" (0..128).  Returns the record; *PREFIX is the
// N given, or -1.
sized_sockaddr* address_arg(const char* arg, int* prefix)
{
    *prefix = -1;
    char* host = xstrdup(arg);
    // The copy is cut at the last slash, so "HOST/24" leaves "HOST" and a prefix of 24. The range
    // goes up to 128 because the family is not known yet; set_address applies the IPv4 limit of 32
    // later.
    char* slash = strrchr(host, '/');
    if (slash) {
        *slash = '\0';
        *prefix = (int)xatoul_range(slash + 1, 0, 128);
    }
    sized_sockaddr* lsa;
    if (strcmp(host, "default") == 0) {
        lsa = xdotted2sockaddr("0.0.0.0", 0);
    } else {
        lsa = xhost2sockaddr(host, 0);
    }
    // Both parts have been read by now, so the copy can go. The returned record belongs to the
    // caller, who frees it.
    free(host);
    return lsa;
}

uint32_t prefix_to_mask(int n)
{
    // Shifting a 32-bit value by 32 is undefined in C++, so 0 has its own case. For n = 24 the
    // shift by 8 gives 0xFFFFFF00, then put into network order. n must be within 0 to 32.
    return n == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - n));
}

void set_ipv6(ifconfig_state* st, const keyword* kw, const sized_sockaddr* lsa, int prefix)
{
    int fd6 = xsocket(AF_INET6, SOCK_DGRAM, 0);
    ifreq ifr;
    set_ifreq_name(&ifr, st->ifname);
    // An IPv6 address request names the interface by index, not by name, so the index is looked up
    // first.
    if (ioctl(fd6, SIOCGIFINDEX, &ifr) < 0)
        ob_perror_msg_and_die("SIOGIFINDEX");
    in6_ifreq req {};
    req.ifr6_addr = lsa->u.sin6.sin6_addr;
    // Without "/N" the address stands for a single host. A given "/0" arrives as 0 and is kept.
    req.ifr6_prefixlen = (uint32_t)(prefix < 0 ? 128 : prefix);
    req.ifr6_ifindex = ifr.ifr_ifindex;
    do_ioctl(fd6, kw->request, &req, kw->ioctl_name);
    close(fd6);
}

void set_map(ifconfig_state* st, const keyword* kw, const char* arg)
{
    ifreq ifr;
    set_ifreq_name(&ifr, st->ifname);
    // SIOCSIFMAP writes the whole map, so the current one is read first and only the chosen field
    // is replaced.
    if (ioctl(st->fd, SIOCGIFMAP, &ifr) < 0)
        ob_perror_msg_and_die("SIOCGIFMAP");
    switch (kw->request) {
    case MAP_MEM_START: ifr.ifr_map.mem_start = number_arg(arg, 0xFFFFFFFFu); break;
    case MAP_IO_ADDR: ifr.ifr_map.base_addr = (unsigned short)number_arg(arg, 0xFFFF); break;
    default: ifr.ifr_map.irq = (unsigned char)number_arg(arg, 0xFF); break;
    }
    do_ioctl(st->fd, SIOCSIFMAP, &ifr, kw->ioctl_name);
}

void set_address(ifconfig_state* st, const keyword* kw, const char* arg, bool plain)
{
    ifreq ifr;
    set_ifreq_name(&ifr, st->ifname);
    // sin points into ifr, so filling it fills the request, and clearing ifr also clears what sin
    // shows.
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    int prefix = -1;
    if ((kw->flags & BROADCAST) && strcmp(arg, "+") == 0) {
        // "+" works only after both an address and a mask have been given earlier in the same
        // command; what the interface already has is not looked up.
        if (!st->have_host || !st->have_mask)
            ob_show_usage();
        sin->sin_family = AF_INET;
        // The host bits are all set to one. Under a mask byte of 0 a host byte of 10 becomes 255,
        // and under a mask byte of 255 it stays 10. Both values are in network order, so no
        // conversion is needed.
        sin->sin_addr.s_addr = st->host | ~st->mask;
    } else {
        sized_sockaddr* lsa = address_arg(arg, &prefix);
        if (lsa->u.sa.sa_family == AF_INET6) {
            // Only a plain address may be IPv6: it is added.
            if (!plain)
                ob_show_usage();
            static constexpr keyword add6 = {"", K_IPV6, ARG, SIOCSIFADDR, "SIFADDR", 0, 0};
            // This gives the same request as the "add" keyword. The function returns right after
            // it, so neither the flags nor the stored host and mask change.
            set_ipv6(st, &add6, lsa, prefix);
            free(lsa);
            return;
        }
        if (prefix > 32)
            ob_error_msg_and_die("bad address '%s'", arg);
        *sin = lsa->u.sin;
        sin->sin_port = 0;
        free(lsa);
    }
    if (kw->flags & NETMASK) {
        // A mask may already come from an earlier netmask keyword or from "ADDRESS/N"; a second
        // one is refused, not merged.
        if (st->have_mask)
            ob_show_usage();
        st->have_mask = true;
        st->mask = sin->sin_addr.s_addr;
    }
    do_ioctl(st->fd, kw->request, &ifr, kw->ioctl_name);
    if (plain) {
        st->have_host = true;
        // Taken before the request is cleared for the netmask, which would wipe the address sin
        // points to.
        st->host = sin->sin_addr.s_addr;
        if (prefix >= 0) {
            // "ADDRESS/N" also sets the netmask.
            set_ifreq_name(&ifr, st->ifname);
            // Clearing the request also removed the family, so it is set again. The mask has to
            // follow the address, because the kernel gives a newly set address a default mask.
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = st->mask = prefix_to_mask(prefix);
            st->have_mask = true;
            do_ioctl(st->fd, SIOCSIFNETMASK, &ifr, "SIFNETMASK");
        }
        // An alias ending with '-' keeps its flags.
        const char* colon = strchr(st->ifname, ':');
        if (colon && st->ifname[strlen(st->ifname) - 1] == '-')
            return;
    }
    // Rows without flag bits, such as netmask and dstaddr, stop after their ioctl. A plain address
    // brings the interface up here, once its address and mask are in place.
    if (kw->set || kw->clear)
        change_flags(st, kw->set, kw->clear);
}

void set_hw(ifconfig_state* st, const char* cls, const char* mac)
{
    if (strcmp(cls, "ether") != 0)
        ob_show_usage();
    ifreq ifr;
    set_ifreq_name(&ifr, st->ifname);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    if (parse_mac(mac, reinterpret_cast<unsigned char*>(ifr.ifr_hwaddr.sa_data)) != 0)
        ob_error_msg_and_die("invalid hw-addr %s", mac);
    do_ioctl(st->fd, SIOCSIFHWADDR, &ifr, "SIFHWADDR");
}

void apply(ifconfig_state* st, char** argv)
{
    // argv moves forward as words are used: one for a flag, two for a keyword with a value, three
    // for hw.
    while (*argv) {
        const char* word = *argv++;
        bool negated = word[0] == '-';
        const char* name = negated ? word + 1 : word;
        const keyword* kw = nullptr;
        for (const keyword& k : keywords)
            if (strcmp(k.name, name) == 0)
                kw = &k;
        if (!kw) {
            // The whole word is passed on, with a leading "-" if it had one. A misspelt keyword
            // also ends up here and is tried as an address.
            set_address(st, &plain_address, word, true);
            continue;
        }
        if (negated && !(kw->flags & NEGATABLE))
            ob_error_msg_and_die("bad: '%s'", word);
        if (kw->k == K_FLAGS) {
            if (negated)
                change_flags(st, kw->clear, kw->set);
            else
                change_flags(st, kw->set, kw->clear);
            continue;
        }
        if (kw->k == K_INET)
            continue;
        if (negated) {
            // -broadcast, -pointopoint: only the flag.
            change_flags(st, 0, kw->set);
            continue;
        }
        // Flag words, "inet" and the forms with "-" are done by now, so the keywords that are left
        // all need a value.
        if (!*argv)
            ob_show_usage();
        const char* arg = *argv++;
        ifreq ifr;
        switch (kw->k) {
        case K_NUMBER:
            set_ifreq_name(&ifr, st->ifname);
            // ifr_metric, ifr_mtu and ifr_qlen share one int.
            ifr.ifr_mtu = (int)number_arg(arg, 0x7FFFFFFF);
            do_ioctl(st->fd, kw->request, &ifr, kw->ioctl_name);
            break;
        case K_PRIVATE:
            set_ifreq_name(&ifr, st->ifname);
            // The number itself travels in the pointer field; it is not the address of a value.
            ifr.ifr_data = reinterpret_cast<char*>((uintptr_t)number_arg(arg, 0x7FFFFFFF));
            do_ioctl(st->fd, kw->request, &ifr, kw->ioctl_name);
            break;
        case K_MAP: set_map(st, kw, arg); break;
        case K_ADDR: set_address(st, kw, arg, false); break;
        case K_IPV6: {
            int prefix;
            sized_sockaddr* lsa = address_arg(arg, &prefix);
            // add and del take IPv6 only; an IPv4 address here ends in the usage text.
            if (lsa->u.sa.sa_family != AF_INET6)
                ob_show_usage();
            set_ipv6(st, kw, lsa, prefix);
            free(lsa);
            break;
        }
        case K_HW:
            if (!*argv)
                ob_show_usage();
            // arg is the hardware class and the next word the address, as in "hw ether MAC".
            set_hw(st, arg, *argv++);
            break;
        default: break;
        }
    }
}

} // namespace

int ifconfig_main(int argc, char** argv)
{
    (void)argc;
    argv++;
    bool show_all = false;
    if (*argv && strcmp(*argv, "-a") == 0) {
        show_all = true;
        argv++;
    }
    // Tested after "-a" has been taken, so another leading option, or a second "-a", shows the
    // usage.
    if (*argv && (*argv)[0] == '-')
        ob_show_usage();
    // No name shows the interfaces in general, a name alone shows that one. Only a name followed
    // by at least one more word changes settings.
    if (!*argv || !argv[1])
        return display_interfaces(*argv, show_all);

    ifconfig_state st {};
    st.ifname = *argv++;
    check_ifname_or_die(st.ifname);
    st.fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    apply(&st, argv);
    close(st.fd);
    return 0;
}
