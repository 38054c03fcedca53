// umount: detach file systems by mount point or device, one by one or all
// of them newest first, with forced, lazy or read-only fall-backs.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"
#include "sysutils/mounts.h"

// Unmounts file systems by walking a linked list that is built once from the mount table, before
// anything is detached. One loop serves two sources: with -a or -t it starts on the list itself,
// otherwise it takes operands and looks them up in the list. Either way a plain unmount is tried
// first, then a forced or lazy one, then a read-only remount. A failure sets the exit status but
// does not stop the loop.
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

namespace {

constexpr char umount_opts[] = "flDnravdt:i";
// Bit N belongs to the Nth letter of the option string, counting from 0 and skipping the colon, so
// "t" is bit 8. The letters without a constant are accepted and change nothing.
enum : unsigned {
    OPT_f = 1 << 0,
    OPT_l = 1 << 1,
    OPT_r = 1 << 4,
    OPT_a = 1 << 5,
    OPT_t = 1 << 8,
};

// One mounted file system; the list runs newest first.
struct MountPair {
    MountPair* next;
    char* device;
    char* dir;
};

// Prepending reverses the table, so a mount stacked on an older one is detached first.
MountPair* read_mounted(const char* type_filter, bool must_open)
{
    MountReader r;
    if (!r.open(ob_path_mtab_file)) {
        if (must_open)
            ob_perror_msg_and_die("cannot open %s", ob_path_mtab_file);
        // Operands can still be unmounted by their own text without a table.
        return nullptr;
    }
    MountPair* head = nullptr;
    MountEntry e;
    while (r.next(&e)) {
        if (!match_fstype(e.type, type_filter))
            continue;
        // The strings are copied because the entry points into the reader's line buffer, which the
        // next line overwrites.
        MountPair* m = (MountPair*)xmalloc(sizeof(MountPair));
        *m = {head, xstrdup(e.fsname), xstrdup(e.dir)};
        head = m;
    }
    return head;
}

void free_mounted(MountPair* m)
{
    while (m) {
        MountPair* next = m->next;
        free(m->device);
        free(m->dir);
        free(m);
        m = next;
    }
}

} // namespace

int umount_main(int, char** argv)
{
    const char* type_filter = nullptr;
    unsigned opt = getopt32(argv, umount_opts, &type_filter);
    argv += optind;
    // Lazy wins over forced when both are given; 0 means no second attempt.
    int forcing = (opt & OPT_l) ? MNT_DETACH : (opt & OPT_f) ? MNT_FORCE : 0;
    MountPair* list = read_mounted(type_filter, opt & OPT_a);
    if (!(opt & (OPT_a | OPT_t)) && !*argv)
        ob_show_usage();

    int status = 0;
    // Declared outside the loop because the comparison text may point into it during later passes.
    char resolved[PATH_MAX];
    const char* compare = nullptr;
    MountPair* m = (opt & (OPT_a | OPT_t)) ? list : nullptr;
    for (;;) {
        const char* path;
        if (m) {
            path = m->dir;
            compare = m->dir;
        } else {
            if ((opt & OPT_a) || !*argv)
                break;
            const char* operand = *argv++;
            // Text that does not resolve to a path, such as a network device name, is compared as
            // typed.
            compare = realpath(operand, resolved) ? resolved : operand;
            for (m = list; m; m = m->next)
                if (strcmp(m->dir, compare) == 0 || strcmp(m->device, compare) == 0)
                    break;
            path = m ? m->dir : operand;
        }

        int rc = umount(path);
        if (rc != 0 && forcing) {
            rc = umount2(path, forcing);
            if (rc != 0)
                ob_error_msg("forced umount of %s failed!", path);
        }
        // Saved so that a failed remount does not replace the reason reported below.
        int err = errno;
        if (rc != 0 && (opt & OPT_r) && err == EBUSY && m) {
            rc = mount(m->device, path, nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
            if (rc == 0)
                ob_error_msg("%s busy - remounted read-only", m->device);
            else
                ob_error_msg("cannot remount %s read-only", m->device);
        }
        if (rc != 0) {
            errno = err;
            ob_perror_msg("cannot umount %s", path);
            status = 1;
        }

        if (!m)
            continue;
        // A device mounted at /a and later at /b, given as the operand, is detached from /b and
        // then from /a.
        if (opt & OPT_a) {
            m = m->next;
        } else {
            // the next older mount of the same device, by the text compared
            do
                m = m->next;
            while (m && strcmp(m->device, compare) != 0);
        }
    }
    free_mounted(list);
    return status;
}
