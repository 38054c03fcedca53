// arp: shows, sets and deletes ARP entries; announces an interface's own
// address with gratuitous ARP requests.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "netconf/interface.h"
#include "netconf/procnet.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

// Lists, sets or deletes entries of the kernel's IPv4 ARP table, or broadcasts ARP requests that
// carry an interface's own address. arp_main parses the options and tries the broadcast first if
// both of its options are given. Otherwise it fills one arp_state with the hardware type, the
// device and a datagram socket, and hands it to display, arp_set or arp_del. Listing reads
// /proc/net/arp, while the other two build an arpreq, let read_keywords adjust it and pass it to
// the kernel by ioctl. Errors on these paths mostly end the program on the spot, so little is
// passed back.
OB_USAGE("arp",
    "[-vn] [-H TYPE] [-i IF] [-a] [HOST]\n"
    "\tor: [-v] [-i IF] -d HOST [pub|priv]\n"
    "\tor: [-v] [-H TYPE] [-i IF] [-D] -s HOST HWADDR [temp] [pub] [trail] [netmask MASK]\n"
    "\tor: -c IFACE -i IF\n"
    "\n"
    "Manipulate the ARP table\n"
    "\n"
    "Options:\n"
    "\t-a\t\tShow the entries (default)\n"
    "\t-d\t\tDelete the entry of HOST\n"
    "\t-s\t\tSet the entry of HOST\n"
    "\t-D\t\tWith -s: HWADDR names an interface\n"
    "\t-n\t\tDon't resolve names\n"
    "\t-v\t\tAccepted, no effect\n"
    "\t-i IF\t\tNetwork device\n"
    "\t-H, -t TYPE\tHardware type (default ether)\n"
    "\t-A FAMILY\tAddress family (inet)\n"
    "\t-c IFACE\tWith -i: announce the address of IFACE on IF")

namespace {

constexpr char arp_optstr[] = "A:c:H:t:i:adnDsv";
// Each bit is the position of its letter in arp_optstr, from A at bit 0 to v at bit 10. A letter
// added or moved there shifts the bits after it, so both lists must change together.
enum : uint32_t {
    OPT_A = 1 << 0,
    OPT_c = 1 << 1,
    OPT_H = 1 << 2,
    OPT_t = 1 << 3,
    OPT_i = 1 << 4,
    OPT_a = 1 << 5,
    OPT_d = 1 << 6,
    OPT_n = 1 << 7,
    OPT_D = 1 << 8,
    OPT_s = 1 << 9,
    OPT_v = 1 << 10,
};

constexpr char default_hw[] = "ether";
// 14 bytes of Ethernet header and 28 of ARP make 42; the other 18 are zero padding up to the
// shortest Ethernet frame, counted without its checksum.
constexpr int ARP_FRAME_LEN = 60;
constexpr int ANNOUNCEMENTS = 3;

struct arp_state {
    int sockfd;
    const aftype* ap;
    const hwtype* hw;
    bool hw_set;
    const char* device;
};

void set_ifr_name(ifreq* ifr, const char* name)
{
    // Clearing first keeps bytes of an earlier reply out of the next request when the same ifreq
    // is used again.
    memset(ifr, 0, sizeof *ifr);
    copy_ifname(ifr->ifr_name, name);
}

// The gratuitous ARP requests; false when something before the sending failed.
bool announce(const char* iface, const char* dev, int* status)
{
    if (strlen(iface) > IFNAME_MAX || strlen(dev) > IFNAME_MAX) {
        ob_error_msg("interface name '%s' is too long", strlen(iface) > IFNAME_MAX ? iface : dev);
        return false;
    }
    unsigned char mac[6];
    uint32_t ip;
    // This socket carries no traffic; it only gives the two address ioctls a descriptor. A raw
    // socket needs privileges, so an ordinary user already fails here.
    int fd = socket(AF_INET, SOCK_RAW, 255);
    if (fd < 0) {
        ob_error_msg("zpl,arp ,socket failed\n");
        return false;
    }
    ifreq ifr;
    set_ifr_name(&ifr, iface);
    ifr.ifr_addr.sa_family = AF_INET;
    if (ioctl(fd, SIOCGIFADDR, &ifr) < 0) {
        ob_error_msg("zpl,arp ,SIOCGIFADDR failed\n");
        close(fd);
        return false;
    }
    // The address stays in network byte order and goes into the frame as it is. It has to be
    // copied now, because the next request reuses the same union.
    ip = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr;
    set_ifr_name(&ifr, iface);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) {
        ob_error_msg("zpl,arp ,SIOCGIFHWADDR failed\n");
        close(fd);
        return false;
    }
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    close(fd);

    fd = socket(AF_INET, SOCK_RAW, 255);
    if (fd < 0) {
        ob_error_msg("socket failed\n");
        return false;
    }
    set_ifr_name(&ifr, dev);
    // The index is not read afterwards. The call fails for an interface that does not exist, which
    // stops the run before a frame is built.
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        ob_error_msg("SIOCGIFINDEX failed\n");
        close(fd);
        return false;
    }
    close(fd);

    unsigned char frame[ARP_FRAME_LEN] = {};
    // The destination is the broadcast address, so the whole segment receives the request.
    memset(frame, 0xFF, 6);
    memcpy(frame + 6, mac, 6);
    // The EtherType goes out high byte first: 0x0806 becomes 08 06. Writing single bytes keeps the
    // layout the same on hosts of either byte order.
    frame[12] = ETH_P_ARP >> 8;
    frame[13] = ETH_P_ARP & 0xFF;
    frame[14] = 0;
    frame[15] = ARPHRD_ETHER;
    frame[16] = ETH_P_IP >> 8;
    frame[17] = ETH_P_IP & 0xFF;
    frame[18] = 6;
    frame[19] = 4;
    frame[20] = 0;
    frame[21] = ARPOP_REQUEST;
    memcpy(frame + 22, mac, 6);
    // Sender address at 28 and target address at 38 are the same, which makes the request
    // gratuitous: neighbours that know the address can refresh their entry. Bytes 32 to 37, the
    // target's hardware address, stay zero.
    memcpy(frame + 28, &ip, 4);
    memcpy(frame + 38, &ip, 4);

    fd = socket(AF_INET, SOCK_PACKET, htons(ETH_P_ARP));
    if (fd < 0) {
        ob_error_msg("Could not open raw socket");
        return false;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &const_int_1, sizeof(int)) < 0) {
        ob_error_msg("Could not setsocketopt on raw socket");
        close(fd);
        return false;
    }
    // Binding ties the socket to dev, which may be another interface than the one whose addresses
    // are in the frame.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, (socklen_t)strlen(dev) + 1) < 0) {
        ob_error_msg("Could not setsocketopt on raw socket%s", dev);
        close(fd);
        return false;
    }
    // With O_NONBLOCK a full send queue makes sendto fail at once, and the loop goes on to the
    // next try.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr to {};
    to.sa_family = AF_INET;
    copy_ifname(to.sa_data, dev);
    int sent = 0, last_errno = 0;
    for (int i = 0; i < ANNOUNCEMENTS; i++) {
        if (sendto(fd, frame, sizeof frame, 0, &to, sizeof to) == (ssize_t)sizeof frame)
            sent++;
        else
            last_errno = errno;
    }
    close(fd);
    // One frame sent out of three is enough for success. Only if none went out is the last error
    // reported and the status set to 1; the function still returns true, as the attempt was made.
    if (sent == 0) {
        errno = last_errno;
        ob_perror_msg("sendto");
        *status = 1;
    }
    return true;
}

void resolve_host_or_die(const char* host, sockaddr* sa)
{
    if (INET_resolve(host, reinterpret_cast<sockaddr_in*>(sa), 0) < 0)
        ob_herror_msg_and_die("%s", host);
}

void display(const arp_state* st, const char* host, bool numeric)
{
    char host_text[INET_ADDRSTRLEN] = "";
    if (host) {
        sockaddr sa {};
        resolve_host_or_die(host, &sa);
        // The host is turned into dotted text because the table is compared by string. This also
        // lets a host name match the numeric entry. inet_ntoa returns a static buffer, hence the
        // copy.
        snprintf(host_text, sizeof host_text, "%s",
            inet_ntoa(reinterpret_cast<sockaddr_in*>(&sa)->sin_addr));
    }
    FILE* f = procnet_fopen("/proc/net/arp");
    if (!f)
        ob_perror_msg_and_die("can't open '%s'", "/proc/net/arp");
    char line[512];
    int entries = 0, shown = 0;
    // The first line holds the column titles and is dropped.
    if (fgets(line, sizeof line, f)) {
        while (fgets(line, sizeof line, f)) {
            arp_line r;
            // Fewer than four fields parsed ends the listing, not just this line.
            if (parse_arp_line(line, &r) < 4)
                break;
            // Counted before the filters, so the closing message gives the size of the table: five
            // entries and no match print "No match found in 5 entries".
            entries++;
            if (st->hw_set && (int)r.type != st->hw->type)
                continue;
            if (host && strcmp(r.ip, host_text) != 0)
                continue;
            if (st->device && strcmp(r.dev, st->device) != 0)
                continue;
            char* name = nullptr;
            if (!numeric) {
                sockaddr_in sin {};
                sin.sin_family = AF_INET;
                if (inet_aton(r.ip, &sin.sin_addr))
                    name = INET_rresolve(&sin, RTF_FORCE_HOST, 0xFFFFFFFFu);
            }
            // "?" stands for a lookup that was skipped, failed or only gave the address back.
            // shown_name may point into name, so name is freed after the printing.
            const char* shown_name = name && strcmp(name, r.ip) != 0 ? name : "?";
            printf("%s (%s) at ", shown_name, r.ip);
            free(name);
            if (r.flags & ATF_COM) {
                // A record of type -1 stands for an unknown number, and the default name is
                // printed for it.
                const hwtype* h = get_hwntype((int)r.type);
                printf("%s [%s] ", r.hwa, h->type == -1 ? default_hw : h->name);
            } else if (r.flags & ATF_PUBL) {
                fputs("* ", stdout);
            } else {
                fputs("<incomplete> ", stdout);
            }
            if (r.flags & ATF_NETMASK)
                printf("netmask %s ", r.mask);
            if (r.flags & ATF_PERM)
                fputs("PERM ", stdout);
            if (r.flags & ATF_PUBL)
                fputs("PUP ", stdout);
            if (r.flags & ATF_USETRAILERS)
                fputs("TRAIL ", stdout);
            printf("on %s\n", r.dev);
            shown++;
        }
    }
    fclose(f);
    // An empty table without any filter prints nothing.
    if (shown == 0 && (host || st->hw_set || st->device))
        printf("No match found in %d entries\n", entries);
}

// Keywords after HOST, for set and delete.
constexpr char arp_keywords[] = "pub\0priv\0temp\0trail\0dontpub\0auto\0dev\0netmask\0";
// The values are the positions of the words in arp_keywords, so both lists must keep the same
// order.
enum { KW_PUB, KW_PRIV, KW_TEMP, KW_TRAIL, KW_DONTPUB, KW_AUTO, KW_DEV, KW_NETMASK };

// Reads the keywords into REQ; *PUB_PRIV gets 1 for pub, 2 for priv.
void read_keywords(arpreq* req, char** argv, int* pub_priv, const char** device)
{
    while (*argv) {
        // argv already points past the keyword here, so for dev and netmask *argv is the value, or
        // null if it is absent.
        int k = index_in_strings(arp_keywords, *argv++);
        switch (k) {
        case KW_PUB:
            req->arp_flags |= ATF_PUBL;
            *pub_priv |= 1;
            break;
        case KW_PRIV:
            req->arp_flags &= ~ATF_PUBL;
            *pub_priv |= 2;
            break;
        case KW_TEMP: req->arp_flags &= ~ATF_PERM; break;
        case KW_TRAIL: req->arp_flags |= ATF_USETRAILERS; break;
        // This word and auto only print a message; the remaining keywords are still read and the
        // request is still sent.
        case KW_DONTPUB: ob_error_msg("feature ATF_DONTPUB is not supported"); break;
        case KW_AUTO: ob_error_msg("feature ATF_MAGIC is not supported"); break;
        case KW_DEV:
            if (!*argv)
                ob_show_usage();
            *device = *argv++;
            break;
        case KW_NETMASK:
            if (!*argv)
                ob_show_usage();
            // A mask of all ones covers just the one host, which is what an entry without
            // ATF_NETMASK means, so nothing is stored for it.
            if (strcmp(*argv, "255.255.255.255") != 0) {
                resolve_host_or_die(*argv, &req->arp_netmask);
                req->arp_flags |= ATF_NETMASK;
            }
            argv++;
            break;
        default: ob_show_usage();
        }
    }
}

void set_device(arpreq* req, const char* device)
{
    if (device) {
        check_ifname_or_die(device);
        copy_ifname(req->arp_dev, device);
    }
}

int arp_set(const arp_state* st, char** argv, bool hw_is_iface)
{
    arpreq req {};
    const char* host = *argv++;
    resolve_host_or_die(host, &req.arp_pa);
    if (!*argv)
        ob_error_msg_and_die("need hardware address");
    const char* hwaddr = *argv++;
    // With -D the hardware address is copied from a local interface, whose type must equal the
    // chosen one. Without it the parser of the hardware type reads the text.
    if (hw_is_iface) {
        check_ifname_or_die(hwaddr);
        ifreq ifr;
        set_ifr_name(&ifr, hwaddr);
        if (ioctl(st->sockfd, SIOCGIFHWADDR, &ifr) < 0)
            ob_perror_msg_and_die("cant get HW-Address for '%s'", hwaddr);
        if (ifr.ifr_hwaddr.sa_family != st->hw->type)
            ob_error_msg_and_die("protocol type mismatch");
        req.arp_ha = ifr.ifr_hwaddr;
    } else if (!st->hw->input || st->hw->input(hwaddr, &req.arp_ha) < 0) {
        ob_error_msg_and_die("invalid hardware address");
    }
    // Entries are complete and permanent unless keywords say otherwise, so this must come before
    // read_keywords: "temp pub" leaves ATF_COM and ATF_PUBL.
    req.arp_flags = ATF_COM | ATF_PERM;
    int pub_priv = 0;
    // The -i device is only the default; a dev keyword replaces it.
    const char* device = st->device;
    read_keywords(&req, argv, &pub_priv, &device);
    set_device(&req, device);
    if (ioctl(st->sockfd, SIOCSARP, &req) < 0)
        ob_perror_msg_and_die("SIOCSARP");
    return 0;
}

int arp_del(const arp_state* st, char** argv)
{
    arpreq req {};
    const char* host = *argv++;
    resolve_host_or_die(host, &req.arp_pa);
    req.arp_ha.sa_family = (sa_family_t)st->hw->type;
    req.arp_flags = ATF_PERM;
    int pub_priv = 0;
    const char* device = st->device;
    read_keywords(&req, argv, &pub_priv, &device);
    set_device(&req, device);
    // With 3 the private entry is tried first and the published one only if no private one exists.
    // The first successful deletion ends the command.
    if (pub_priv == 0)
        pub_priv = 3; // neither means both
    // The kernel answers ENXIO for a missing private entry, ENOENT for a
    // missing published one.
    auto no_entry = [](int e) { return e == ENXIO || e == ENOENT; };
    if (pub_priv & 2) {
        req.arp_flags &= ~ATF_PUBL;
        if (ioctl(st->sockfd, SIOCDARP, &req) == 0)
            return 0;
        if (!no_entry(errno))
            ob_perror_msg_and_die("SIOCDARP(priv)");
        // With priv alone there is nothing more to try. Otherwise the missing entry is passed over
        // and the published one is tried below.
        if (!(pub_priv & 1)) {
            printf("No ARP entry for %s\n", host);
            return -1;
        }
    }
    req.arp_flags |= ATF_PUBL;
    if (ioctl(st->sockfd, SIOCDARP, &req) < 0) {
        if (no_entry(errno)) {
            printf("No ARP entry for %s\n", host);
            return -1;
        }
        ob_perror_msg_and_die("SIOCDARP(pub)");
    }
    return 0;
}

} // namespace

int arp_main(int, char** argv)
{
    const char* family = nullptr;
    const char* hw_name = nullptr;
    const char* device = nullptr;
    opt_complementary = nullptr;
    // The pointers follow the letters that take a value: A and c share family, H and t share
    // hw_name, and i fills device.
    uint32_t opt = getopt32(argv, arp_optstr, &family, &family, &hw_name, &hw_name, &device);
    argv += optind;

    int status = 0;
    if ((opt & OPT_c) && (opt & OPT_i) && announce(family, device, &status))
        return status;

    arp_state st {};
    st.ap = get_aftype(family ? family : "inet");
    if (!st.ap)
        ob_error_msg_and_die("%s: unknown %s", family, "address family");
    if (st.ap->af != AF_INET)
        ob_error_msg_and_die("%s: kernel only supports 'inet'", st.ap->name);
    if (hw_name) {
        st.hw = get_hwtype(hw_name);
        if (!st.hw)
            ob_error_msg_and_die("%s: unknown %s", hw_name, "hardware type");
        st.hw_set = true;
    } else {
        st.hw = get_hwtype(default_hw);
        if (!st.hw)
            ob_error_msg_and_die("%s: %s not supported", default_hw, "hardware type");
    }
    if (st.hw->alen <= 0)
        ob_error_msg_and_die("%s: %s without ARP support", st.hw->name, "hardware type");
    if (device)
        check_ifname_or_die(device);
    st.device = device;
    st.sockfd = xsocket(AF_INET, SOCK_DGRAM, 0);

    // Listing needs no option of its own, so -a is not tested. *argv may be null here, which shows
    // all hosts.
    if (!(opt & (OPT_d | OPT_s))) {
        display(&st, *argv, opt & OPT_n);
        return 0;
    }
    if (!*argv)
        ob_error_msg_and_die("need host name");
    // If both -s and -d are given, setting wins.
    if (opt & OPT_s)
        return arp_set(&st, argv, opt & OPT_D);
    return arp_del(&st, argv);
}
