// traceroute: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("traceroute",
    "[-FIlnrvxD] [-f 1ST_TTL] [-m MAX_TTL] [-p PORT] [-q PROBES]\n"
    "\t[-s SRC_IP] [-t TOS] [-w WAIT_SEC] [-z PAUSE_MSEC] [-g GATEWAY]\n"
    "\t[-i IFACE] HOST [BYTES]\n"
    "\n"
    "Trace the route to HOST\n"
    "\n"
    "Options:\n"
    "\t-F\tSet the don't fragment bit\n"
    "\t-I\tUse ICMP echo instead of UDP datagrams\n"
    "\t-l\tShow the TTL of each answer\n"
    "\t-n\tDon't resolve names\n"
    "\t-r\tBypass the routing tables\n"
    "\t-v\tVerbose\n"
    "\t-x\tDon't compute IP header checksums\n"
    "\t-D\tWrite the results to /var/TRStats\n"
    "\t-f\tFirst TTL (default 1)\n"
    "\t-m\tMaximum TTL (default 30)\n"
    "\t-p\tBase UDP port (default 33434)\n"
    "\t-q\tProbes per hop (default 3)\n"
    "\t-s\tSource address\n"
    "\t-t\tType of service (default 0)\n"
    "\t-w\tWait for an answer (default 5 s)\n"
    "\t-z\tPause between probes (default 0 ms)\n"
    "\t-g\tLoose source route gateway (up to 8)\n"
    "\t-i\tSend through this interface")

int traceroute_main(int, char**)
{
    return ob_not_built();
}
