// mkdir: make directories.
#include <unistd.h>

#include "filetree.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"

// Hands each operand to ob_make_directory with the mode from -m and the recursive flag from -p. A
// failing operand sets exit status 1 and the loop goes on with the next one.
OB_USAGE("mkdir",
    "[OPTIONS] DIRECTORY...\n"
    "\n"
    "Create DIRECTORY\n"
    "\n"
    "Options:\n"
    "\t-m MODE\tMode\n"
    "\t-p\tNo error if exists; make parent directories as needed")

int mkdir_main(int, char** argv)
{
    const char* mode_text = nullptr;
    enum : uint32_t { OPT_m = 1 << 0, OPT_p = 1 << 1 };
    opt_complementary = "-1";
    uint32_t opts = getopt32(argv, "m:p", &mode_text);
    // -1 means no -m was given, which keeps that case apart from an explicit mode of 0.
    long mode = -1;
    if (opts & OPT_m) {
        mode_t m = 0777;
        if (!ob_parse_mode(mode_text, &m))
            ob_error_msg_and_die("invalid mode '%s'", mode_text);
        mode = (long)m;
    }
    int flags = (opts & OPT_p) ? FT_RECURSIVE : 0;
    int status = 0;
    for (argv += optind; *argv; argv++)
        if (ob_make_directory(*argv, mode, flags) < 0)
            status = 1;
    return status;
}
