// cat: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("cat",
         "[FILE]...\n"
         "\n"
         "Concatenate FILE(s) and print them to stdout")

int cat_main(int, char**)
{
    return ob_not_built();
}
