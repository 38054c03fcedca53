// test: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("test",
         "EXPRESSION ]\n"
         "\n"
         "Check file types, compare values etc. Return a 0/1 exit code\n"
         "depending on logical value of EXPRESSION")
OB_USAGE_ALIAS("[", "test")
OB_NO_USAGE("[[")

int test_main(int, char**)
{
    return ob_not_built();
}
