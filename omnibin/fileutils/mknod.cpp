// mknod: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("mknod",
         "[OPTION] NAME TYPE MAJOR MINOR\n"
         "\n"
         "Create a special file (block, character, or pipe)")

int mknod_main(int, char**)
{
    return ob_not_built();
}
