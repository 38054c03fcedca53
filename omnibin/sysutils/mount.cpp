// mount: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("mount",
    "[flags] DEVICE NODE [-o options,more-options]\n"
    "\n"
    "Mount a filesystem. Filesystem autodetection requires /proc be mounted.\n"
    "\n"
    "Options:\n"
    "\t-a\t\tMount all filesystems in fstab\n"
    "\t-r\t\tRead-only mount\n"
    "\t-t fs-type\tFilesystem type\n"
    "\t-w\t\tRead-write mount (default)\n"
    "\n"
    "-o option:\n"
    "\t[a]sync\t\tWrites are asynchronous / synchronous\n"
    "\t[no]atime\tDisable / enable updates to inode access times\n"
    "\t[no]diratime\tDisable / enable atime updates to directories\n"
    "\t[no]dev\t\tAllow use of special device files / disallow them\n"
    "\t[no]exec\tAllow use of executable files / disallow them\n"
    "\t[no]suid\tAllow set-user-id-root programs / disallow them\n"
    "\t[r]shared\tConvert [recursively] to a shared subtree\n"
    "\t[r]slave\tConvert [recursively] to a slave subtree\n"
    "\t[r]private\tConvert [recursively] to a private subtree\n"
    "\t[un]bindable\tMake mount point [un]able to be bind mounted\n"
    "\tbind\t\tBind a directory to an additional location\n"
    "\tmove\t\tRelocate an existing mount point\n"
    "\tremount\t\tRemount a mounted filesystem, changing its flags\n"
    "\tro/rw\t\tMount for read-only / read-write\n"
    "\n"
    "There are EVEN MORE flags that are specific to each filesystem\n"
    "You'll have to see the written documentation for those filesystems")

int mount_main(int, char**)
{
    return ob_not_built();
}
