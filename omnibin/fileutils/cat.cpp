// cat: copy files to standard output.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filetree.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_xfuncs.h"

// Copies each operand in turn to standard output, with "-" or an empty operand list standing for
// standard input. A failure on one operand sets the exit status to 1, and the loop goes on with
// the next.
OB_USAGE("cat",
    "[-u] [FILE]...\n"
    "\n"
    "Concatenate FILEs and print them to stdout\n"
    "\n"
    "Options:\n"
    "\t-u\tIgnored (output is never buffered)")

int cat_main(int, char** argv)
{
    getopt32(argv, "u");
    argv += optind;
    static char dash[] = "-";
    static char* stdin_argv[] = {dash, nullptr};
    if (!*argv)
        argv = stdin_argv;
    // A regular file copied onto itself ("cat f >> f") would grow until the
    // file system is full.
    struct stat out;
    bool out_regular = fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
    int status = 0;
    for (; *argv; argv++) {
        bool is_stdin = strcmp(*argv, "-") == 0;
        int fd = is_stdin ? STDIN_FILENO : open_or_warn(*argv, O_RDONLY);
        if (fd < 0) {
            status = 1;
            continue;
        }
        struct stat in;
        // Device and inode together identify a file, so another name for the output is caught too.
        if (out_regular && fstat(fd, &in) == 0 && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino) {
            ob_error_msg("%s: input file is output file", *argv);
            status = 1;
        } else if (ob_copyfd_fast(fd, STDOUT_FILENO) < 0)
            status = 1;
        // Descriptor 0 stays open, so a second "-" still has something to read from.
        if (!is_stdin)
            close(fd);
    }
    return status;
}
