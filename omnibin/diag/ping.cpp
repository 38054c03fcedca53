// ping: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("ping",
         "[OPTION]... host\n"
         "\n"
         "Send ICMP ECHO_REQUEST packets to network hosts")

int ping_main(int, char**)
{
    return ob_not_built();
}
