// ifconfig: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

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
