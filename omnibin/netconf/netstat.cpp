// netstat: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("netstat",
    "[-laentuwxrW]\n"
    "\n"
    "Display networking information\n"
    "\n"
    "Options:\n"
    "\t-l\tShow only listening sockets\n"
    "\t-a\tShow listening and connected sockets\n"
    "\t-e\tWith -r: Metric, Ref and Use columns\n"
    "\t-n\tDon't resolve names\n"
    "\t-t\tTCP sockets\n"
    "\t-u\tUDP sockets\n"
    "\t-w\tRaw sockets\n"
    "\t-x\tUnix sockets\n"
    "\t-r\tShow the routing table\n"
    "\t-W\tWide address columns")

int netstat_main(int, char**)
{
    return ob_not_built();
}
