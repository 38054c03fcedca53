// ifconfig: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("ifconfig",
    "[-a] [interface [[inet] address[/N]] [keyword [value]]...]\n"
    "\n"
    "Show or configure network interfaces\n"
    "\n"
    "Options:\n"
    "\t-a\tShow all interfaces, also those that are down")

int ifconfig_main(int, char**)
{
    return ob_not_built();
}
