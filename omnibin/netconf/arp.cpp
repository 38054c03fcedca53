// arp: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("arp",
    "[-n] [-H TYPE] [-i IF] [-a] [HOST]\n"
    "\tor: [-i IF] -d HOST [pub|priv]\n"
    "\tor: [-H TYPE] [-i IF] [-D] -s HOST HWADDR [temp] [pub] [netmask MASK]\n"
    "\n"
    "Manipulate the ARP table\n"
    "\n"
    "Options:\n"
    "\t-a\t\tShow the entries (default)\n"
    "\t-d\t\tDelete the entry of HOST\n"
    "\t-s\t\tSet the entry of HOST\n"
    "\t-D\t\tWith -s: HWADDR names an interface\n"
    "\t-n\t\tDon't resolve names\n"
    "\t-i IF\t\tNetwork device\n"
    "\t-H TYPE\t\tHardware type (default ether)\n"
    "\t-A FAMILY\tAddress family (inet)\n"
    "\t-c IFACE\tWith -i: announce the address of IFACE on IF")

int arp_main(int, char**)
{
    return ob_not_built();
}
