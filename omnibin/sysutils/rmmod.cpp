// rmmod: unload kernel modules by name.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"

OB_USAGE("rmmod",
    "[OPTION]... [MODULE]...\n"
    "\n"
    "Unload the specified kernel modules from the kernel\n"
    "\n"
    "Options:\n"
    "\t-a\tRemove all unused modules (recursively)")

namespace {

constexpr char rmmod_opts[] = "wfa";
enum : unsigned { OPT_w = 1 << 0, OPT_f = 1 << 1, OPT_a = 1 << 2 };

// The longest module name taken from an operand.
constexpr size_t MODULE_NAME_MAX = 4096;

long delete_module(const char* name, unsigned flags)
{
    return syscall(SYS_delete_module, name, flags);
}

// The module name of OPERAND in the scratch area: its last path component up
// to the first ".", with "-" turned into "_".
const char* module_name(const char* operand)
{
    const char* base = strrchr(operand, '/');
    base = base ? base + 1 : operand;
    char* out = ob_common_bufsiz1;
    size_t n = 0;
    for (; base[n] && base[n] != '.' && n < MODULE_NAME_MAX; n++)
        out[n] = base[n] == '-' ? '_' : base[n];
    out[n] = '\0';
    return out;
}

} // namespace

int rmmod_main(int, char** argv)
{
    unsigned opt = getopt32(argv, rmmod_opts);
    argv += optind;
    unsigned flags = O_EXCL;
    if (!(opt & OPT_w))
        flags |= O_NONBLOCK;
    if (opt & OPT_f)
        flags |= O_TRUNC;
    if (opt & OPT_a) {
        // every unused module; "nothing to remove" is no failure
        if (delete_module(nullptr, flags) != 0 && errno != EFAULT)
            ob_perror_msg_and_die("rmmod");
        return 0;
    }
    if (!*argv)
        ob_show_usage();
    int status = 0;
    for (; *argv; argv++) {
        if (delete_module(module_name(*argv), flags) != 0) {
            ob_perror_msg("%s", *argv);
            status = 1;
        }
    }
    return status;
}
