// kill: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("kill",
         "[-l] [-SIG] PID...\n"
         "\n"
         "Send a signal (default is TERM) to the specified process(es)")
OB_USAGE("killall",
         "[-l] [-q] [-SIG] process-name...\n"
         "\n"
         "Send a signal (default is TERM) to the specified process(es)")

int kill_main(int, char**)
{
    return ob_not_built();
}
