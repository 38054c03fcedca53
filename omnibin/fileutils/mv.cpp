// mv: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("mv",
         "[OPTION]... SOURCE DEST\n"
         "\n"
         "Rename SOURCE to DEST, or move SOURCE(s) to DIRECTORY")

int mv_main(int, char**)
{
    return ob_not_built();
}
