// ls: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("ls",
         "[-1AacCdeFilnpLRrSsTtuvwxXhk] [FILE]...\n"
         "\n"
         "List directory contents")

int ls_main(int, char**)
{
    return ob_not_built();
}
