// ping: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("ping",
    "[OPTIONS] HOST\n"
    "\n"
    "Send ICMP echo requests to a network host\n"
    "\n"
    "Options:\n"
    "\t-c COUNT\tSend only COUNT requests (default 3, 0: no limit)\n"
    "\t-s SIZE\t\tSend SIZE data bytes in requests (default 56)\n"
    "\t-W SEC\t\tWait SEC seconds after the last request\n"
    "\t-i IFACE\tUse the IPv4 address of IFACE as source\n"
    "\t-I IFACE|IP\tUse interface or IP address as source\n"
    "\t-w\t\tWrite the results to /var/pingStats\n"
    "\t-q\t\tQuiet, only show the summary\n"
    "\t-v\t\tVerbose")

int ping_main(int, char**)
{
    return ob_not_built();
}
