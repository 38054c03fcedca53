// vconfig: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("vconfig",
    "COMMAND [ARGUMENT]...\n"
    "\n"
    "Create and remove 802.1Q VLAN interfaces\n"
    "\n"
    "Options:\n"
    "\tadd IFACE VID\n"
    "\trem VLAN_IFACE\n"
    "\tset_flag VLAN_IFACE FLAG QOS\n"
    "\tset_egress_map VLAN_IFACE PRIO QOS\n"
    "\tset_ingress_map VLAN_IFACE PRIO QOS\n"
    "\tset_name_type NAME_TYPE\n"
    "\tnfmark_to_priority VLAN_IFACE N")

int vconfig_main(int, char**)
{
    return ob_not_built();
}
