// umount: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("umount",
    "[flags] FILESYSTEM|DIRECTORY\n"
    "\n"
    "Unmount file systems\n"
    "\n"
    "Options:\n"
    "\n"
    "\t-a\tUnmount all file systems\n"
    "\t-r\tTry to remount devices as read-only if mount is busy\n"
    "\t-l\tLazy umount (detach filesystem)\n"
    "\t-f\tForce umount (i.e., unreachable NFS server)")

int umount_main(int, char**)
{
    return ob_not_built();
}
