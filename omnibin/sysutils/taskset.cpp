// taskset: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("taskset",
    "[OPTIONS] [mask] [pid | command [arg]...]\n"
    "\n"
    "Set or get CPU affinity\n"
    "\n"
    "Options:\n"
    "\t-p\tOperate on an existing PID")

int taskset_main(int, char**)
{
    return ob_not_built();
}
