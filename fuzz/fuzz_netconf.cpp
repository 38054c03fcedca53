// libFuzzer target for the /proc/net line parsers of ifconfig, route, netstat
// and arp.  Input: one selector byte, then the line.  Socket paths in the unix
// table and interface names are chosen by local users, so every parser must
// stay inside its buffers whatever the line holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netconf/interface.h"
#include "netconf/procnet.h"
#include "netconf/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    char* line = static_cast<char*>(malloc(size));
    memcpy(line, data + 1, size - 1);
    line[size - 1] = '\0';
    switch (data[0] % 7) {
    case 0: {
        char name[IFNAME_MAX + 1];
        user_net_device_stats st;
        procnetdev_parse(line, 1 + data[0] / 7 % 3, name, &st);
        procnetdev_version(line);
        break;
    }
    case 1: {
        route_line r;
        if (parse_route_line(line, &r) == 11) {
            char flags[16];
            route_flags_text(r.flags, RTF_SHOWN4, flags);
        }
        break;
    }
    case 2: {
        route6_line r;
        if (parse_route6_line(line, &r) == 9) {
            char a[40];
            route6_address_text(r.dst, a);
            route6_address_text(r.gw, a);
            char flags[16];
            route_flags_text(r.flags, RTF_SHOWN6, flags);
        }
        break;
    }
    case 3:
    case 4: {
        inet_line r;
        parse_inet_line(line, &r);
        break;
    }
    case 5: {
        unix_line r;
        if (parse_unix_line(line, &r) >= 7 && strlen(r.path) >= size)
            abort();
        break;
    }
    default: {
        arp_line r;
        parse_arp_line(line, &r);
        break;
    }
    }
    free(line);
    return 0;
}
