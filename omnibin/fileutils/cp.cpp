// cp: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("cp",
         "[OPTION]... SOURCE DEST\n"
         "\n"
         "Copy SOURCE to DEST, or multiple SOURCE(s) to DIRECTORY")

int cp_main(int, char**)
{
    return ob_not_built();
}
