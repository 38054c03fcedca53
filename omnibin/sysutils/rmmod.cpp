// rmmod: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("rmmod",
    "[OPTION]... [MODULE]...\n"
    "\n"
    "Unload the specified kernel modules from the kernel\n"
    "\n"
    "Options:\n"
    "\t-a\tRemove all unused modules (recursively)")

int rmmod_main(int, char**)
{
    return ob_not_built();
}
