// mknod: make fifos and device nodes.
#include <sys/stat.h>

#include <unistd.h>

#include "filetree.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_numbers.h"
#include "ob_xfuncs.h"

// Creates one fifo or device node with a single mknod call. The permission bits come from -m or
// default to 0666, the first letter of TYPE adds the file type bits, and the device types also
// take a major and a minor number that are packed into dev.
OB_USAGE("mknod",
    "[-m MODE] NAME TYPE [MAJOR MINOR]\n"
    "\n"
    "Create a special file: TYPE b (block device), c or u (character device), p (fifo)\n"
    "\n"
    "Options:\n"
    "\t-m MODE\tCreation mode (default a=rw)")

int mknod_main(int argc, char** argv)
{
    const char* mode_text = nullptr;
    enum : uint32_t { OPT_m = 1 << 0 };
    uint32_t opts = getopt32(argv, "m:", &mode_text);
    mode_t mode = 0666;
    if (opts & OPT_m) {
        if (!ob_parse_mode(mode_text, &mode))
            ob_error_msg_and_die("invalid mode '%s'", mode_text);
        // An explicit mode must arrive unchanged, so the umask is cleared. Without -m it still
        // applies: 0666 under umask 022 gives 0644.
        umask(0);
    }
    argv += optind;
    argc -= optind;
    if (argc < 2)
        ob_show_usage();
    dev_t dev = 0;
    switch (argv[1][0]) {
    case 'p':
        if (argc != 2)
            ob_show_usage();
        mode |= S_IFIFO;
        break;
    case 'c':
    case 'u':
    case 'b': {
        if (argc != 4)
            ob_show_usage();
        mode |= argv[1][0] == 'b' ? S_IFBLK : S_IFCHR;
        unsigned maj = xatoul_range(argv[2], 0, 4095);
        unsigned min = xatoul_range(argv[3], 0, 1048575);
        dev = (dev_t)ob_makedev(maj, min);
        break;
    }
    default: ob_show_usage();
    }
    if (mknod(argv[0], mode, dev) < 0)
        ob_simple_perror_msg_and_die(argv[0]);
    return 0;
}
