// vconfig: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("vconfig",
         "COMMAND [OPTIONS]...\n"
         "\n"
         "Create and remove virtual ethernet devices")

int vconfig_main(int, char**)
{
    return ob_not_built();
}
