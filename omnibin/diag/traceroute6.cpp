// traceroute6: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("traceroute6",
    "[-dnrvV] [-m MAX_TTL] [-p PORT] [-q PROBES] [-s SRC_IP]\n"
    "\t[-w WAIT_SEC] [-i IFACE] HOST [BYTES]\n"
    "\n"
    "Trace the IPv6 route to HOST\n"
    "\n"
    "Options:\n"
    "\t-d\tSet SO_DEBUG on the sockets\n"
    "\t-n\tDon't resolve names\n"
    "\t-r\tBypass the routing tables\n"
    "\t-v\tVerbose\n"
    "\t-V\tShow the version\n"
    "\t-m\tMaximum hop limit (default 30)\n"
    "\t-p\tDestination port (default 33434)\n"
    "\t-q\tProbes per hop (default 3)\n"
    "\t-s\tSource address\n"
    "\t-w\tWait for an answer (default 5 s)\n"
    "\t-i\tChoose the source address by interface")

int traceroute6_main(int, char**)
{
    return ob_not_built();
}
