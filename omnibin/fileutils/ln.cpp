// ln: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("ln",
         "[OPTION] TARGET... LINK_NAME|DIRECTORY\n"
         "\n"
         "Create a link named LINK_NAME or DIRECTORY to the specified TARGET")

int ln_main(int, char**)
{
    return ob_not_built();
}
