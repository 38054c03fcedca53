// traceroute6: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("traceroute6",
         "[-dnrv] [-m max_ttl] [-p port#] [-q nqueries]\n"
         "\t[-s src_addr] [-w wait] HOST [data size]\n"
         "\n"
         "Trace the route to HOST over IPv6")

int traceroute6_main(int, char**)
{
    return ob_not_built();
}
