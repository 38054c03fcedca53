// rm: remove files and directory trees.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "filetree.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

// Turns the options into FT_ flags and passes each operand to remove_file, after refusing names
// that must not be removed: '.', '..', a non-directory written with a trailing slash, and '/' in
// recursive mode. A refused or failed operand sets exit status 1 and the loop goes on.
OB_USAGE("rm",
    "[-fiRr] FILE...\n"
    "\n"
    "Remove (unlink) the FILEs\n"
    "\n"
    "Options:\n"
    "\t-i\tAsk before every removal\n"
    "\t-f\tNever ask; missing files are no error\n"
    "\t-R,-r\tRemove directories and their contents")

int rm_main(int, char** argv)
{
    enum : uint32_t { OPT_f = 1 << 0, OPT_i = 1 << 1, OPT_R = 1 << 2, OPT_r = 1 << 3 };
    opt_complementary = "f-i:i-f";
    uint32_t opts = getopt32(argv, "fiRr");
    int flags = 0;
    if (opts & OPT_f)
        flags |= FT_FORCE;
    if (opts & OPT_i)
        flags |= FT_INTERACTIVE;
    if (opts & (OPT_R | OPT_r))
        flags |= FT_RECURSIVE;
    argv += optind;
    // With -f an empty operand list is a success, otherwise it is a usage error.
    if (!*argv) {
        if (flags & FT_FORCE)
            return 0;
        ob_show_usage();
    }
    int status = 0;
    for (; *argv; argv++) {
        // A trailing slash asks for a directory: a file (or a link) named
        // so is not removed in its place.
        size_t len = strlen(*argv);
        // The copy is taken before the strip call below changes *argv, so the error message can
        // show the name as typed. The later lstat then sees the name without its slash and does
        // not follow a link: "l/" with l a link to a directory is refused.
        char* slashed = len > 1 && (*argv)[len - 1] == '/' ? xstrdup(*argv) : nullptr;
        const char* base = ob_get_last_path_component_strip(*argv);
        struct stat st;
        if (strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
            ob_error_msg("cannot remove '.' or '..'");
            status = 1;
        } else if (slashed && strcmp(*argv, "/") != 0 && lstat(*argv, &st) == 0 &&
            !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            ob_perror_msg("cannot remove '%s'", slashed);
            status = 1;
        } else if ((flags & FT_RECURSIVE) && strcmp(*argv, "/") == 0) {
            // a mistyped or empty variable must not wipe the system
            ob_error_msg("it is dangerous to operate recursively on '/'");
            status = 1;
        } else if (remove_file(*argv, flags) < 0) {
            status = 1;
        }
        free(slashed);
    }
    return status;
}
