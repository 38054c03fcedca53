// init: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("init",
    "\n"
    "\n"
    "Init is the parent of all processes")
OB_NO_USAGE("linuxrc")

int init_main(int, char**)
{
    return ob_not_built();
}
