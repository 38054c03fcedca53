// ifconfig: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("ifconfig",
         "[-a] interface [address]\n"
         "\n"
         "Configure a network interface")

int ifconfig_main(int, char**)
{
    return ob_not_built();
}
