// echo: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("echo",
         "[-neE] [ARG]...\n"
         "\n"
         "Print the specified ARGs to stdout")

int echo_main(int, char**)
{
    return ob_not_built();
}
