// mv: move (rename) files, copying across file systems.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "filetree.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

// Moves files by rename and falls back to copy and remove when source and target lie on different
// file systems. mv_main works out the target name for each source, move_one asks before
// overwriting and tries the rename, and move_by_copy takes over on EXDEV. A failed move gives exit
// status 1 but does not stop the sources after it.
OB_USAGE("mv",
    "[-fi] SOURCE... DEST\n"
    "\n"
    "Rename SOURCE to DEST, or move SOURCEs into the directory DEST\n"
    "\n"
    "Options:\n"
    "\t-f\tOverwrite without asking\n"
    "\t-i\tAsk before overwriting (the default unless -f)")

namespace {

constexpr uint32_t OPT_f = 1;

// Moves source to target across file systems: copy, then remove the source,
// but only when the copy is complete.
int move_by_copy(const char* source, const char* target)
{
    struct stat sst, tst;
    if (lstat(source, &sst) < 0) {
        ob_perror_msg("cannot rename '%s'", source);
        return -1;
    }
    if (lstat(target, &tst) == 0) {
        bool tdir = S_ISDIR(tst.st_mode), sdir = S_ISDIR(sst.st_mode);
        if (tdir && !sdir) {
            ob_error_msg("cannot overwrite %sdirectory with %sdirectory", "", "non-");
            return -1;
        }
        if (!tdir && sdir) {
            ob_error_msg("cannot overwrite %sdirectory with %sdirectory", "non-", "");
            return -1;
        }
        // The copy needs a free name. When both are directories the two checks above let them
        // pass, but unlink fails on a directory, so an existing one is not merged into.
        if (unlink(target) < 0) {
            ob_perror_msg("cannot remove '%s'", target);
            return -1;
        }
    }
    if (copy_file(source, target, FT_PRESERVE | FT_RECURSIVE) < 0)
        return -1;
    return remove_file(source, FT_RECURSIVE | FT_FORCE) < 0 ? -1 : 0;
}

int move_one(const char* source, const char* target, uint32_t opts)
{
    struct stat st;
    if (lstat(target, &st) == 0) {
        if (!(opts & OPT_f)) {
            // Pending output goes out first so that it appears before the question on standard
            // error.
            ob_fflush_stdout();
            char* q = xasprintf("mv: overwrite '%s'? ", target);
            ssize_t n = full_write(STDERR_FILENO, q, strlen(q));
            bool written = n == (ssize_t)strlen(q);
            free(q);
            if (!written)
                return -1;
            // A refusal counts as success and leaves the exit status alone.
            if (!ob_ask_confirmation())
                return 0;
        }
    } else if (errno != ENOENT) {
        ob_perror_msg("cannot stat '%s'", target);
        return -1;
    }
    if (rename(source, target) == 0)
        return 0;
    if (errno == EXDEV)
        return move_by_copy(source, target);
    ob_perror_msg("cannot rename '%s'", source);
    return -1;
}

} // namespace

int mv_main(int argc, char** argv)
{
    opt_complementary = "-2:f-i:i-f";
    uint32_t opts = getopt32(argv, "fi");
    argv += optind;
    argc -= optind;
    const char* last = argv[argc - 1];

    if (argc == 2) {
        struct stat st;
        int d = cp_mv_stat(last, &st);
        if (d < 0)
            return 1;
        // Result 3 lets two operands go on to the loop, which places the source inside last; other
        // results use last as the target name itself.
        if (d != 3)
            return move_one(argv[0], last, opts) < 0 ? 1 : 0;
    }
    int status = 0;
    for (int i = 0; i < argc - 1; i++) {
        char* target = concat_path_file(last, ob_get_last_path_component_strip(argv[i]));
        if (move_one(argv[i], target, opts) < 0)
            status = 1;
        free(target);
    }
    return status;
}
