// chmod: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("chmod",
         "[-R] MODE[,MODE]... FILE...\n"
         "\n"
         "Each MODE is one or more of the letters ugoa, one of the\n"
         "symbols +-= and one or more of the letters rwxst\n"
         "\n"
         "Options:\n"
         "\t-R\tChange files and directories recursively")

int chmod_main(int, char**)
{
    return ob_not_built();
}
