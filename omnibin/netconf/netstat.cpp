// netstat: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("netstat",
         "[-laenrtuwx]\n"
         "\n"
         "Display networking information")

int netstat_main(int, char**)
{
    return ob_not_built();
}
