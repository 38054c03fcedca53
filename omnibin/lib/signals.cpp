// Signal names, by the platform's own signal numbers.
#include "ob_numbers.h"
#include "ob_signals.h"
#include "ob_strings.h"

#include <cstdio>
#include <cerrno>
#include <csignal>
#include <strings.h>

namespace {

// The names held in the table, not pointed to: it then needs no relocation
// at start and stays in read-only data.  An empty name is an empty slot.
struct SigTable {
    char name[32][8];
};

constexpr SigTable make_table()
{
    SigTable t {};
    struct Entry {
        int num;
        const char* name;
    };
    constexpr Entry entries[] = {
        {0, "EXIT"},
        {SIGHUP, "HUP"},
        {SIGINT, "INT"},
        {SIGQUIT, "QUIT"},
        {SIGILL, "ILL"},
        {SIGTRAP, "TRAP"},
        {SIGABRT, "ABRT"},
        {SIGFPE, "FPE"},
        {SIGKILL, "KILL"},
        {SIGBUS, "BUS"},
        {SIGSEGV, "SEGV"},
        {SIGSYS, "SYS"},
        {SIGPIPE, "PIPE"},
        {SIGALRM, "ALRM"},
        {SIGTERM, "TERM"},
        {SIGUSR1, "USR1"},
        {SIGUSR2, "USR2"},
        {SIGCHLD, "CHLD"},
        {SIGPWR, "PWR"},
        {SIGWINCH, "WINCH"},
        {SIGURG, "URG"},
        {SIGPOLL, "POLL"},
        {SIGSTOP, "STOP"},
        {SIGTSTP, "TSTP"},
        {SIGCONT, "CONT"},
        {SIGTTIN, "TTIN"},
        {SIGTTOU, "TTOU"},
        {SIGVTALRM, "VTALRM"},
        {SIGPROF, "PROF"},
        {SIGXCPU, "XCPU"},
        {SIGXFSZ, "XFSZ"},
    };
    for (const Entry& e : entries)
        if (e.num >= 0 && e.num < 32)
            for (int i = 0; e.name[i]; i++)
                t.name[e.num][i] = e.name[i];
    return t;
}

constexpr SigTable signals = make_table();

} // namespace

int get_signum(const char* name)
{
    int saved = errno;
    char* end;
    uint32_t n = ob_strtoul(name, &end, 10);
    bool number = errno == 0;
    errno = saved;
    if (number)
        return (int)n;
    if (strncasecmp(name, "SIG", 3) == 0)
        name += 3;
    for (int i = 0; i < 32; i++) {
        // An empty slot is no name: "", "SIG" and "sig" match nothing.
        if (signals.name[i][0] && strcasecmp(name, signals.name[i]) == 0)
            return i;
    }
    return -1;
}

const char* get_signame(int number)
{
    if (number >= 0 && number < 32 && signals.name[number][0])
        return signals.name[number];
    return itoa(number);
}

void print_signames()
{
    for (int i = 1; i < 32; i++)
        if (signals.name[i][0])
            printf("%s\n", signals.name[i]);
}
