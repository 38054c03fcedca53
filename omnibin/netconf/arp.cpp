// arp: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("arp",
         "\n"
         "[-vn]\t[-H type] [-i if] -a [hostname]\n"
         "[-v]\t\t  [-i if] -d hostname [pub]\n"
         "[-v]\t[-H type] [-i if] -s hostname hw_addr [temp]\n"
         "\n"
         "Manipulate the system ARP cache")

int arp_main(int, char**)
{
    return ob_not_built();
}
