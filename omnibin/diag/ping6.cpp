// ping6: ping with -6 in front of the caller's arguments.
#include "ob_frame.h"
#include "ob_xfuncs.h"
#include "ping_engine.h"

OB_USAGE_ALIAS("ping6", "ping")

int ping6_main(int argc, char** argv)
{
    static char** args; // kept for the whole run
    args = (char**)xmalloc(sizeof(char*) * (size_t(argc) + 2));
    args[0] = argv[0];
    args[1] = (char*)"-6";
    for (int i = 1; i <= argc; i++)
        args[i + 1] = argv[i];
    return ping_run(argc + 1, args);
}
