// rm: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("rm",
         "[OPTION]... FILE...\n"
         "\n"
         "Remove (unlink) the FILE(s)")

int rm_main(int, char**)
{
    return ob_not_built();
}
