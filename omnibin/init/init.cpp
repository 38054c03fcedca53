// init: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("init",
    "\n"
    "\n"
    "Init is the parent of all processes")
OB_NO_USAGE("linuxrc")

int init_main(int, char**)
{
    return ob_not_built();
}
