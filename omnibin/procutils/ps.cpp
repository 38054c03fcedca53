// ps: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("ps",
         "\n"
         "\n"
         "Report process status")

int ps_main(int, char**)
{
    return ob_not_built();
}
