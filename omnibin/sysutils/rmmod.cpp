// rmmod: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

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
