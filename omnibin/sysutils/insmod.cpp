// insmod: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("insmod",
    "MODULE [symbol=value]...\n"
    "\n"
    "Load the specified kernel modules into the kernel")

int insmod_main(int, char**)
{
    return ob_not_built();
}
