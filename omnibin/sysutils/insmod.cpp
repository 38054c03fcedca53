// insmod: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("insmod",
    "MODULE [symbol=value]...\n"
    "\n"
    "Load the specified kernel modules into the kernel")

int insmod_main(int, char**)
{
    return ob_not_built();
}
