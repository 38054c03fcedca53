// sh: not built yet; its issue has not landed.
#include "libob.h"

OB_NO_USAGE("sh")
OB_NO_USAGE("ash")

int sh_main(int, char**)
{
    return ob_not_built();
}
