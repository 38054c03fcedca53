// traceroute: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("traceroute",
         "[-FIldnrv] [-f 1st_ttl] [-m max_ttl] [-p port#] [-q nqueries]\n"
         "\t[-s src_addr] [-t tos] [-w wait] [-g gateway] [-i iface]\n"
         "\t[-z pausemsecs] HOST [data size]\n"
         "\n"
         "Trace the route to HOST")

int traceroute_main(int, char**)
{
    return ob_not_built();
}
