// halt: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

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

int halt_main(int, char**)
{
    return ob_not_built();
}
