// chmod: change file modes.
#include <unistd.h>

#include "filetree.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"

// Applies one mode text to each operand and, with -R, to the tree below it. chmod_main passes the
// text through recursive_action as the data pointer, and change_mode works out and sets the mode
// of each path. A path that fails gives exit status 1.
OB_USAGE("chmod",
    "[-R] MODE[,MODE]... FILE...\n"
    "\n"
    "Change the mode of each FILE: octal, or [ugoa...][+-=][rwxXst...] clauses\n"
    "\n"
    "Options:\n"
    "\t-R\tRecurse (symlinks below FILE are left alone)")

namespace {

int change_mode(const char* path, struct stat* st, void* data, int depth)
{
    struct stat top;
    if (depth == 0) {
        // the operand itself is followed; links below it are left alone
        if (stat(path, &top) < 0) {
            ob_simple_perror_msg(path);
            return false;
        }
        st = &top;
    } else if (S_ISLNK(st->st_mode)) {
        return true;
    }
    const char* text = (const char*)data;
    // The text is parsed again for each file, because a clause such as u+x builds on the bits that
    // file already has.
    mode_t mode = st->st_mode;
    if (!ob_parse_mode(text, &mode))
        ob_error_msg_and_die("invalid mode: %s", text);
    // The mask drops the file type bits that came in with st_mode.
    if (chmod(path, mode & 07777) < 0) {
        ob_simple_perror_msg(path);
        return false;
    }
    return true;
}

} // namespace

int chmod_main(int argc, char** argv)
{
    // Symbolic modes such as "-w" look like options: hide them from the
    // option parser until it is done.
    char* hidden[64];
    int nhidden = 0;
    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        char c = argv[i][1];
        if (c != '-' && c != 'R' && c != '\0' && nhidden < 64) {
            argv[i][0] = 'a';
            // Keeps the string's address, not its index, so the dash can be put back even if argv
            // is reordered.
            hidden[nhidden++] = argv[i];
        }
    }
    enum : uint32_t { OPT_R = 1 << 0 };
    opt_complementary = "-2";
    uint32_t opts = getopt32(argv, "R");
    for (int i = 0; i < nhidden; i++)
        hidden[i][0] = '-';

    argv += optind;
    char* mode = *argv++;
    unsigned walk = (opts & OPT_R) ? (unsigned)WALK_RECURSE : 0u;
    int status = 0;
    for (; *argv; argv++)
        if (!recursive_action(*argv, walk, change_mode, change_mode, mode, 0))
            status = 1;
    return status;
}
