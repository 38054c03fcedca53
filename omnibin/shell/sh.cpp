// sh: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_NO_USAGE("sh")
OB_NO_USAGE("ash")

int sh_main(int, char**)
{
    return ob_not_built();
}
