// wget: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("wget",
         "[OPTION]... URL\n"
         "\n"
         "Retrieve files via HTTP or HTTPS")

int wget_main(int, char**)
{
    return ob_not_built();
}
