// halt, poweroff, reboot: ask init to stop the system, or, with -f, the
// kernel directly.  The variant comes from the first letter of the name.
#include <csignal>
#include <cstdlib>
#include <sys/reboot.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_numbers.h"
#include "procps.h"

// Stops the system in one of three ways that share a single entry point. The chosen table row
// supplies both a signal and a kernel command. The delay and the sync() come first and the request
// goes out last. Without -f, success means only that the signal was sent: init then runs its own
// stop sequence.
OB_USAGE("halt",
    "[-d delay] [-n] [-f]\n"
    "\n"
    "Halt the system\n"
    "\n"
    "Options:\n"
    "\t-d\tDelay interval for halting\n"
    "\t-n\tNo call to sync()\n"
    "\t-f\tForce halt (don't go through init)")
OB_USAGE("poweroff",
    "[-d delay] [-n] [-f]\n"
    "\n"
    "Halt and shut off power\n"
    "\n"
    "Options:\n"
    "\t-d\tDelay interval for halting\n"
    "\t-n\tNo call to sync()\n"
    "\t-f\tForce power off (don't go through init)")
OB_USAGE("reboot",
    "[-d delay] [-n] [-f]\n"
    "\n"
    "Reboot the system\n"
    "\n"
    "Options:\n"
    "\t-d\tDelay interval for rebooting\n"
    "\t-n\tNo call to sync()\n"
    "\t-f\tForce reboot (don't go through init)")

namespace {

constexpr char halt_opts[] = "d:nf";
// The bits follow the order of the letters in halt_opts, so the two must change together.
enum : unsigned { OPT_d = 1 << 0, OPT_n = 1 << 1, OPT_f = 1 << 2 };

// The signals must agree with request_system_stop() in init.cpp: SIGUSR1 halts, SIGUSR2 powers off
// and SIGTERM reboots.
struct HaltVariant {
    char letter;
    int signal;
    unsigned command;
};
constexpr HaltVariant halt_variants[] = {
    {'h', SIGUSR1, RB_HALT_SYSTEM},
    {'p', SIGUSR2, RB_POWER_OFF},
    {'r', SIGTERM, RB_AUTOBOOT},
};

} // namespace

int halt_main(int, char** argv)
{
    const HaltVariant* v = &halt_variants[0];
    for (const HaltVariant& row : halt_variants)
        if (row.letter == applet_name[0])
            v = &row;
    char* delay = nullptr;
    unsigned opt = getopt32(argv, halt_opts, &delay);
    if (opt & OPT_d)
        sleep(xatoul(delay));
    if (!(opt & OPT_n))
        sync();
    int rc;
    if (opt & OPT_f) {
        rc = reboot((int)v->command);
    } else {
        // an early-boot linuxrc takes the request in place of process 1
        pid_t* pids = find_pid_by_name("linuxrc");
        rc = -1;
        // kill() with pid 0 would signal the caller's own process group, so only a positive pid is
        // used; otherwise rc stays -1 and process 1 is asked.
        if (pids[0] > 0)
            rc = kill(pids[0], v->signal);
        free(pids);
        if (rc != 0)
            rc = kill(1, v->signal);
    }
    if (rc != 0)
        ob_error_msg("no");
    return rc;
}
