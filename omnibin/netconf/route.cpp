// route: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("route",
         "[{add|del|delete}]\n"
         "\n"
         "Edit the kernel's routing tables")

int route_main(int, char**)
{
    return ob_not_built();
}
