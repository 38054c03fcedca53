// route: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("route",
    "[-ne] [-A inet|inet6] [{add|del|delete} [-net|-host] target[/N]\n"
    "\t[netmask MASK] [gw GATEWAY] [metric N] [dev IFACE]]\n"
    "\n"
    "Show or change the kernel's routing tables\n"
    "\n"
    "Options:\n"
    "\t-n\t\tDon't resolve names\n"
    "\t-e\t\tShow the MSS, Window and irtt columns\n"
    "\t-A inet|inet6\tAddress family")

int route_main(int, char**)
{
    return ob_not_built();
}
