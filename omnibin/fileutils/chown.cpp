// chown: change the owner and group of files.
#include <unistd.h>

#include "filetree.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_ugid.h"

OB_USAGE("chown",
    "[-Rh] OWNER[<.|:>[GROUP]] FILE...\n"
    "\n"
    "Change the owner and/or group of each FILE to OWNER and/or GROUP\n"
    "\n"
    "Options:\n"
    "\t-R\tRecurse\n"
    "\t-h\tAffect symlinks instead of symlink targets")

namespace {

// Bits of the option string "Rh".
enum : uint32_t { OPT_R = 1 << 0, OPT_h = 1 << 1 };

int change_owner(const char* path, struct stat* st, void* data, int depth)
{
    const ob_ugid* ug = (const ob_ugid*)data;
    // Only the operand itself is followed (without -h).  Everything below it
    // is changed in place, so a link planted in the tree never hands its
    // target to us.
    bool follow = depth == 0 && !(option_mask32 & OPT_h);
    struct stat target;
    if (follow && S_ISLNK(st->st_mode)) {
        if (stat(path, &target) < 0) {
            ob_simple_perror_msg(path);
            return false;
        }
        st = &target;
    }
    uid_t uid = ug->uid == -1 ? st->st_uid : (uid_t)ug->uid;
    gid_t gid = ug->gid == -1 ? st->st_gid : (gid_t)ug->gid;
    if ((follow ? chown(path, uid, gid) : lchown(path, uid, gid)) < 0) {
        ob_simple_perror_msg(path);
        return false;
    }
    return true;
}

} // namespace

int chown_main(int, char** argv)
{
    opt_complementary = "-2";
    uint32_t opts = getopt32(argv, "Rh");
    argv += optind;
    ob_ugid ug;
    parse_chown_usergroup_or_die(&ug, *argv++);
    unsigned walk = WALK_DEPTH_FIRST | ((opts & OPT_R) ? (unsigned)WALK_RECURSE : 0u);
    int status = 0;
    for (; *argv; argv++)
        if (!recursive_action(*argv, walk, change_owner, change_owner, &ug, 0))
            status = 1;
    return status;
}
