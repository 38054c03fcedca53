// kill and killall: send a signal to processes given by id or by name.  The
// shell's kill builtin calls kill_main in its own process, so every failure
// here comes back as a status instead of ending the process.
#include "ob_frame.h"
#include "ob_messages.h"
#include "ob_numbers.h"
#include "ob_signals.h"
#include "procps.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Turns the arguments into a signal and a list of targets, sends the signal to each target and
// returns the number of failures as the status. kill_main sets an escape point and calls kill_run,
// which picks the -l listing, kill_by_name or kill_by_id. A failure exit in the library reaches
// kill_die_hook, which stores the status and jumps back to kill_main, so the caller's state is
// restored on either path.
OB_USAGE("kill",
    "[-SIG] PID...\n"
    "\n"
    "Send a signal (default is TERM) to the specified process(es)\n"
    "\n"
    "Options:\n"
    "\t-l [SIG]...\tList all signal names, or convert signal numbers to names and back")
OB_USAGE("killall",
    "[-q] [-SIG] process-name...\n"
    "\n"
    "Send a signal (default is TERM) to every process of the given name(s)\n"
    "\n"
    "Options:\n"
    "\t-q\tQuiet: no message for a name or a process\n"
    "\t-l [SIG]...\tList all signal names, or convert signal numbers to names and back")

namespace {

// Points at the jump buffer of the running kill_main, so it is valid only while that call's frame
// exists.
jmp_buf* die_escape;
int die_status;
// Set just before the usage exit, so that kill_main returns 1 there whatever status the hook
// received.
bool die_in_usage;

[[noreturn]] void kill_die_hook(int status)
{
    die_status = status;
    longjmp(*die_escape, 1);
}

// The -l form: the table, or each argument converted.
int list_signals(char** arg)
{
    if (!*arg) {
        print_signames();
        return 0;
    }
    for (; *arg; arg++) {
        const char* a = *arg;
        if (a[0] >= '0' && a[0] <= '9') {
            char* end;
            uint32_t n = ob_strtoul(a, &end, 10);
            if (errno) {
                ob_error_msg("unknown signal '%s'", a);
                return 1;
            }
            // The remainder maps a shell exit status back to its signal: 143 gives 15, as 15
            // itself does.
            puts(get_signame(int(n % 128)));
        } else {
            int n = get_signum(a);
            if (n < 0) {
                ob_error_msg("unknown signal '%s'", a);
                return 1;
            }
            printf("%d\n", n);
        }
    }
    return 0;
}

int kill_by_name(char** arg, int signo, bool quiet)
{
    int errors = 0;
    // The process killall runs in is skipped below, even when its own name matches.
    pid_t self = getpid();
    for (; *arg; arg++) {
        pid_t* pids = find_pid_by_name(*arg);
        if (!pids[0]) {
            errors++;
            if (!quiet)
                ob_error_msg("%s: no process killed", *arg);
        }
        for (pid_t* p = pids; *p; p++) {
            if (*p == self)
                continue;
            if (kill(*p, signo) != 0) {
                errors++;
                if (!quiet)
                    ob_perror_msg("cannot kill pid %u", unsigned(*p));
            }
        }
        free(pids);
    }
    return errors;
}

// A leading space keeps a group such as " -123" from being taken for a signal option in kill_run.
// Once it is dropped, kill gets -123, which means process group 123. A bad id or a failed kill is
// counted and the loop goes on to the next target.
int kill_by_id(char** arg, int signo)
{
    int errors = 0;
    for (; *arg; arg++) {
        // the shell passes a job's process group as " -PGID"
        const char* text = (*arg)[0] == ' ' ? *arg + 1 : *arg;
        char* end;
        int32_t pid = ob_strtol(text, &end, 10);
        if (errno) {
            ob_error_msg("bad pid '%s'", *arg);
            errors++;
            continue;
        }
        if (kill(pid, signo) != 0) {
            ob_perror_msg("cannot kill pid %d", int(pid));
            errors++;
        }
    }
    return errors;
}

bool called_as_killall(const char* argv0)
{
    if (!argv0)
        return false;
    const char* slash = strrchr(argv0, '/');
    return strcmp(slash ? slash + 1 : argv0, "killall") == 0;
}

int kill_run(char** argv)
{
    bool killall = called_as_killall(argv[0]);
    char** arg = argv[0] ? argv + 1 : argv;
    int signo = SIGTERM;
    bool quiet = false;

    // Options are looked for at the front only, so in "kill -TERM -123" the second word is a
    // target.
    if (*arg && (*arg)[0] == '-') {
        if (strcmp(*arg, "-l") == 0)
            return list_signals(arg + 1);
        bool signal_given = true;
        if (killall && strcmp(*arg, "-q") == 0) {
            quiet = true;
            if (!*++arg) {
                die_in_usage = true;
                applet_name = "killall";
                ob_show_usage();
            }
            // After -q the signal is optional: "-q -HUP name" gives one, "-q name" keeps TERM.
            signal_given = (*arg)[0] == '-';
        }
        if (signal_given) {
            signo = get_signum(*arg + 1);
            if (signo < 0) {
                ob_error_msg("bad signal name '%s'", *arg + 1);
                return 1;
            }
            arg++;
        }
    }
    if (!*arg) {
        ob_error_msg("you need to specify whom to kill");
        return 1;
    }
    int errors = killall ? kill_by_name(arg, signo, quiet) : kill_by_id(arg, signo);
    // a count of 256 must not read as success
    return errors > 255 ? 255 : errors;
}

} // namespace

// The library's failure exits (the usage message, memory, /proc) come back
// here through the failure hook, and the caller's hook is put back after.
int kill_main(int, char** argv)
{
    jmp_buf here;
    // These copies let nested calls restore their state in turn. They are not changed after
    // setjmp, so they still hold their values after the jump.
    jmp_buf* outer_escape = die_escape;
    void (*outer_hook)(int) = ob_die_hook;
    const char* outer_name = applet_name;
    int status;

    die_escape = &here;
    die_in_usage = false;
    if (setjmp(here) == 0) {
        ob_die_hook = kill_die_hook;
        status = kill_run(argv);
    } else {
        status = die_in_usage ? 1 : die_status;
    }
    ob_die_hook = outer_hook;
    die_escape = outer_escape;
    applet_name = outer_name;
    ob_fflush_stdout();
    return status;
}
