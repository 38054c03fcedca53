// sed: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("sed",
         "[-nri] [-e SCRIPT]... [-f FILE]... [FILE]...\n"
         "\n"
         "Stream editor")

int sed_main(int, char**)
{
    return ob_not_built();
}
