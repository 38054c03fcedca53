// ps: one line per process: id, owner, virtual size, state and command line.
#include "ob_frame.h"
#include "procps.h"

#include <cstdio>

// Walks the processes by handing procps_scan its own last result until it yields null, and prints
// a line of at most 79 columns for each, giving the command whatever width the fixed columns
// leave.
OB_USAGE("ps",
    "\n"
    "\n"
    "Report process status")

int ps_main(int, char**)
{
    constexpr int kLineWidth = 79;
    char line[kLineWidth + 1];
    char cmd[kLineWidth + 1];

    puts("  PID  Uid        VSZ Stat Command");
    proc_status* sp = nullptr;
    while ((sp = procps_scan(
                sp, PSSCAN_PID | PSSCAN_UIDGID | PSSCAN_STATE | PSSCAN_COMM | PSSCAN_VSZ))) {
        if (!sp->state[0])
            continue; // it ended while the scan read it
        const char* user = get_cached_username(uid_t(sp->uid));
        int n;
        if (sp->vsize)
            n = snprintf(line, sizeof line, "%5u %-8s %6lu %s ", unsigned(sp->pid), user,
                (unsigned long)sp->vsize, sp->state);
        else
            n = snprintf(
                line, sizeof line, "%5u %-8s        %s ", unsigned(sp->pid), user, sp->state);
        // snprintf returns the length it wanted, not the length it stored; without the cap the
        // room left for cmd could go negative.
        if (n > kLineWidth)
            n = kLineWidth;
        read_cmdline(cmd, size_t(kLineWidth - n + 1), sp->pid, sp->comm);
        fputs(line, stdout);
        puts(cmd);
    }
    return 0;
}
