// The IPv4 routing table display.
#include "netconf/routes.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <net/route.h>

#include "netconf/procnet.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

namespace {

struct flag_letter {
    unsigned bit;
    char letter;
};
// In this order; the IPv6 "D" is the default-route flag.
constexpr flag_letter flag_letters[] = {
    {RTF_GATEWAY, 'G'},
    {RTF_HOST, 'H'},
    {RTF_REINSTATE, 'R'},
    {RTF_DYNAMIC, 'D'},
    {RTF_MODIFIED, 'M'},
    {0x10000, 'D'},
    {0x40000, 'A'},
    {0x1000000, 'C'},
};

} // namespace

void route_flags_text(unsigned flags, unsigned shown, char out[16])
{
    char* p = out;
    *p++ = (flags & RTF_REJECT) ? '!' : 'U';
    for (const flag_letter& f : flag_letters)
        if (flags & shown & f.bit)
            *p++ = f.letter;
    *p = '\0';
}

void ob_displayroutes(bool numeric, bool extended)
{
    FILE* fp = xfopen("/proc/net/route", "r");
    printf(
        "Kernel IP routing table\nDestination     Gateway         Genmask         Flags %s Iface\n",
        extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    char line[512];
    if (!fgets(line, sizeof line, fp)) {
        fclose(fp);
        return;
    }
    while (fgets(line, sizeof line, fp)) {
        route_line r;
        int n = parse_route_line(line, &r);
        if (n < 0)
            break;
        if (n != 11)
            ob_error_msg_and_die("fscanf");
        if (!(r.flags & RTF_UP))
            continue;
        sockaddr_in s {};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = r.dst;
        char* dst = INET_rresolve(&s, numeric ? RTF_NUMERIC_MASK : RTF_DEFAULT_NAME, r.mask);
        s.sin_addr.s_addr = r.gw;
        char* gw = INET_rresolve(&s, numeric ? RTF_NUMERIC_MASK : RTF_FORCE_HOST, 0xFFFFFFFFu);
        in_addr m;
        m.s_addr = r.mask;
        char flags[16];
        route_flags_text(r.flags, RTF_SHOWN4, flags);
        printf("%-15.15s %-15.15s %-16s%-6s", dst, gw, inet_ntoa(m), flags);
        if (extended)
            printf("%5d %-5d %6d %s\n", r.mtu, r.window, r.irtt, r.iface);
        else
            printf("%-6d %-2d %7d %s\n", r.metric, r.refcnt, r.use, r.iface);
        free(dst);
        free(gw);
    }
    fclose(fp);
}
