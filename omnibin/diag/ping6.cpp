// ping6: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE_ALIAS("ping6", "ping")

int ping6_main(int, char**)
{
    return ob_not_built();
}
