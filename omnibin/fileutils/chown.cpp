// chown: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("chown",
         "[-Rh] OWNER[<.|:>[GROUP]] FILE...\n"
         "\n"
         "Change the owner and/or group of each FILE to OWNER and/or GROUP\n"
         "\n"
         "Options:\n"
         "\t-R\tChange files and directories recursively\n"
         "\t-h\tDo not dereference symbolic links")

int chown_main(int, char**)
{
    return ob_not_built();
}
