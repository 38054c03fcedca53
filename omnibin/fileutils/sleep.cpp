// sleep: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("sleep",
         "N\n"
         "\n"
         "Pause for N seconds")

int sleep_main(int, char**)
{
    return ob_not_built();
}
