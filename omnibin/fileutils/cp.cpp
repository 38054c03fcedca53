// cp: copy files and directory trees.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "filetree.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_strings.h"

OB_USAGE("cp",
    "[-adfilpPrRsHL] SOURCE... DEST\n"
    "\n"
    "Copy SOURCE to DEST, or SOURCEs into the directory DEST\n"
    "\n"
    "Options:\n"
    "\t-a\tSame as -dpR\n"
    "\t-d,-P\tCopy symlinks as symlinks (the default follows them)\n"
    "\t-p\tPreserve owner, mode and times\n"
    "\t-f\tOverwrite without asking\n"
    "\t-i\tAsk before overwriting (the default unless -f)\n"
    "\t-R,-r\tCopy directories recursively (implies -d)\n"
    "\t-l,-s\tMake hard or symbolic links instead of copies\n"
    "\t-H,-L\tAccepted, no effect")

int cp_mv_stat2(const char* path, struct stat* st, int (*statfn)(const char*, struct stat*))
{
    if (statfn(path, st) < 0) {
        if (errno != ENOENT) {
            ob_perror_msg("cannot stat '%s'", path);
            return -1;
        }
        return 0;
    }
    return S_ISDIR(st->st_mode) ? 3 : 1;
}

namespace {
// The C library's stat functions are called through these rather than taken
// by address, so that the loader need not bind them at every start.
int follow_stat(const char* path, struct stat* st)
{
    return stat(path, st);
}
int link_stat(const char* path, struct stat* st)
{
    return lstat(path, st);
}
} // namespace

int cp_mv_stat(const char* path, struct stat* st)
{
    return cp_mv_stat2(path, st, follow_stat);
}

namespace {
// Bits of the option string "pdRfilsarPHL"; the first seven are the copy flags.
constexpr uint32_t OPT_p = 1 << 0, OPT_d = 1 << 1, OPT_R = 1 << 2, OPT_f = 1 << 3, OPT_i = 1 << 4,
                   OPT_l = 1 << 5, OPT_s = 1 << 6;
constexpr uint32_t OPT_COPY_FLAGS = OPT_p | OPT_d | OPT_R | OPT_f | OPT_i | OPT_l | OPT_s;
static_assert(OPT_p == (uint32_t)FT_PRESERVE && OPT_d == (uint32_t)FT_DEREFERENCE &&
    OPT_R == (uint32_t)FT_RECURSIVE && OPT_f == (uint32_t)FT_FORCE &&
    OPT_i == (uint32_t)FT_INTERACTIVE && OPT_l == (uint32_t)FT_HARDLINK &&
    OPT_s == (uint32_t)FT_SYMLINK);
} // namespace

int cp_main(int argc, char** argv)
{
    opt_complementary = "-2:l--s:s--l:Pd:rRd:Rd:apdR";
    uint32_t opts = getopt32(argv, "pdRfilsarPHL");
    // Links are followed unless -d (or an option that implies it) is given.
    int flags = (int)(opts & OPT_COPY_FLAGS) ^ FT_DEREFERENCE;
    if (!(opts & OPT_f))
        flags |= FT_INTERACTIVE;
    argv += optind;
    argc -= optind;
    const char* last = argv[argc - 1];

    int status = 0;
    if (argc == 2) {
        struct stat sst, dst;
        int s = cp_mv_stat2(argv[0], &sst, (opts & OPT_d) ? link_stat : follow_stat);
        if (s < 0)
            return 1;
        int d = cp_mv_stat(last, &dst);
        if (d < 0)
            return 1;
        if ((s != 3 && d != 3) || ((opts & OPT_R) && s == 3 && d == 0))
            return copy_file(argv[0], last, flags) < 0 ? 1 : 0;
    }
    for (int i = 0; i < argc - 1; i++) {
        char* dest = concat_path_file(last, ob_get_last_path_component_strip(argv[i]));
        if (copy_file(argv[i], dest, flags) < 0)
            status = 1;
        free(dest);
    }
    return status;
}
