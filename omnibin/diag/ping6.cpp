// ping6: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE_ALIAS("ping6", "ping")

int ping6_main(int, char**)
{
    return ob_not_built();
}
