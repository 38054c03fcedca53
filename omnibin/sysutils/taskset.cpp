// taskset: show or set the processor affinity of a process, or start a
// command with a given affinity.
#include <cstdio>
#include <sched.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_numbers.h"

OB_USAGE("taskset",
    "[OPTIONS] [mask] [pid | command [arg]...]\n"
    "\n"
    "Set or get CPU affinity\n"
    "\n"
    "Options:\n"
    "\t-p\tOperate on an existing PID")

namespace {

constexpr char taskset_opts[] = "+p:";
enum : unsigned { OPT_p = 1 << 0 };

// The affinity set: 1024 processors, 128 bytes.
constexpr unsigned AFFINITY_CPUS = 1024;
static_assert(sizeof(cpu_set_t) * 8 >= AFFINITY_CPUS);

// The whole set as lower-case hexadecimal, most significant digit first,
// without leading zeros.
const char* mask_text(const cpu_set_t& set, char (&buf)[AFFINITY_CPUS / 4 + 1])
{
    char* p = buf;
    for (int digit = AFFINITY_CPUS / 4 - 1; digit >= 0; digit--) {
        unsigned v = 0;
        for (int b = 3; b >= 0; b--)
            v = v << 1 | (CPU_ISSET(digit * 4 + b, &set) ? 1 : 0);
        if (v || p != buf || digit == 0)
            *p++ = "0123456789abcdef"[v];
    }
    *p = '\0';
    return buf;
}

void get_mask(pid_t pid, cpu_set_t* set)
{
    CPU_ZERO(set);
    if (sched_getaffinity(pid, AFFINITY_CPUS / 8, set) != 0)
        ob_perror_msg_and_die("failed to %cet pid %d's affinity", 'g', (int)pid);
}

void print_mask(pid_t pid, const char* which)
{
    cpu_set_t set;
    char text[AFFINITY_CPUS / 4 + 1];
    get_mask(pid, &set);
    printf("pid %d's %s affinity mask: %s\n", (int)pid, which, mask_text(set, text));
}

} // namespace

int taskset_main(int, char** argv)
{
    char* p_arg = nullptr;
    unsigned opt = getopt32(argv, taskset_opts, &p_arg);
    argv += optind;
    const char* mask_arg;
    pid_t pid = 0;
    if (opt & OPT_p) {
        if (argv[0] && argv[1])
            ob_show_usage();
        const char* pid_arg = argv[0] ? argv[0] : p_arg;
        mask_arg = argv[0] ? p_arg : nullptr;
        pid = (pid_t)xatoul_range(pid_arg, 1, 4294967295u);
    } else {
        // a mask and the command to start with it
        if (!argv[0] || !argv[1])
            ob_show_usage();
        mask_arg = *argv++;
    }

    cpu_set_t set;
    if (mask_arg) {
        int32_t mask = xstrtol_range(mask_arg, 0, 1, 2147483647);
        CPU_ZERO(&set);
        for (unsigned i = 0; i < 31; i++)
            if (mask & (int32_t(1) << i))
                CPU_SET(i, &set);
    }
    if (opt & OPT_p) {
        print_mask(pid, "current");
        if (!mask_arg)
            return 0;
    }
    if (sched_setaffinity(pid, AFFINITY_CPUS / 8, &set) != 0)
        ob_perror_msg_and_die("failed to %cet pid %d's affinity", 's', (int)pid);
    if (opt & OPT_p) {
        // read back: the kernel drops processors that are not online
        print_mask(pid, "new");
        return 0;
    }
    execvp(argv[0], argv);
    ob_perror_msg_and_die("%s", argv[0]);
}
