// pidof: print the ids of the processes with the given names.
#include "ob_frame.h"
#include "procps.h"

#include <cstdio>
#include <cstdlib>

// Looks up each name in turn, reverses its zero-terminated id list and prints it. The printed flag
// decides the separating space, the final newline and the status, which is 1 when nothing matched.
OB_USAGE("pidof",
    "NAME...\n"
    "\n"
    "List the PIDs of all processes whose name matches a NAME, on one line")

int pidof_main(int, char** argv)
{
    bool printed = false;
    for (char** name = argv + 1; *name; name++) {
        pid_t* pids = pidlist_reverse(find_pid_by_name(*name));
        for (pid_t* p = pids; *p; p++) {
            printf(printed ? " %u" : "%u", unsigned(*p));
            printed = true;
        }
        free(pids);
    }
    if (printed)
        putchar('\n');
    return printed ? 0 : 1;
}
