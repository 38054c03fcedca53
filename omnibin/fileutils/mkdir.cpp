// mkdir: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("mkdir",
         "[OPTION] DIRECTORY...\n"
         "\n"
         "Create the DIRECTORY(ies) if they do not already exist")

int mkdir_main(int, char**)
{
    return ob_not_built();
}
