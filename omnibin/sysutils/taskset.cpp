// taskset: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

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
