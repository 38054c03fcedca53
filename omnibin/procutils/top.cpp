// top: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("top",
         "[-b] [-n COUNT] [-d SECONDS]\n"
         "\n"
         "Provide a view of process activity in real time")

int top_main(int, char**)
{
    return ob_not_built();
}
