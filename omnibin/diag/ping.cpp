// ping: ICMP echo requests to one host, a line per reply and a summary; with
// -w the management files "/var/pingPid" and "/var/pingStats".
#include "ob_frame.h"
#include "ping_engine.h"

OB_USAGE("ping",
    "[OPTIONS] HOST\n"
    "\n"
    "Send ICMP echo requests to a network host\n"
    "\n"
    "Options:\n"
    "\t-c COUNT\tSend only COUNT requests (default 3, 0: no limit)\n"
    "\t-s SIZE\t\tSend SIZE data bytes in requests (default 56)\n"
    "\t-W SEC\t\tWait SEC seconds after the last request (default 10)\n"
    "\t-i IFACE\tUse the IPv4 address of IFACE as source\n"
    "\t-I IFACE|IP\tUse interface or IP address as source\n"
    "\t-w\t\tWrite the results to /var/pingStats\n"
    "\t-q\t\tQuiet, only show the summary\n"
    "\t-v\t\tVerbose: show every ICMPv6 message\n"
    "\t-t TTL\t\tAccepted, no effect\n"
    "\t-4, -6\t\tAccepted, no effect")

int ping_main(int argc, char** argv)
{
    return ping_run(argc, argv);
}
