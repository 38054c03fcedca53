// pidof: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("pidof",
         "process-name [OPTION] [process-name]...\n"
         "\n"
         "List the PIDs of all processes with names that match the\n"
         "names on the command line")

int pidof_main(int, char**)
{
    return ob_not_built();
}
