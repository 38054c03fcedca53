// date: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("date",
         "[OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]\n"
         "\n"
         "Display current time in the given FORMAT, or set system date")

int date_main(int, char**)
{
    return ob_not_built();
}
