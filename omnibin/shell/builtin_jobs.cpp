// The job builtins: jobs, fg and bg, wait, and kill (which runs the kill
// applet's entry in the shell's own process).
#include "base.h"
#include "builtins.h"
#include "state.h"

#include "ob_messages.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

// Lists, resumes, waits for and signals jobs held in the table that shell_jobs points to. Except
// in kill, options are consumed with next_builtin_option() before builtin_args() yields the
// operands. Both fg and bg resume through continue_job(), and fg then takes its status from
// await_job(). Waiting reaps until the chosen job stops running, while kill first rewrites %job
// words into process numbers and then hands the whole argument list to kill_main().
int kill_main(int argc, char** argv);

namespace {

// The first process's pid doubles as the group id for killpg(). Interrupts stay held so that the
// recorded state, the terminal owner and the signal change as one step.
void continue_job(JobRecord* j, bool foreground)
{
    hold_interrupts();
    if (j->state != job_done) {
        j->state = job_running;
        // The terminal is handed over before SIGCONT, otherwise the job could wake, read from the
        // terminal as a background group and stop again.
        if (foreground)
            give_terminal(j->procs[0].pid);
        killpg(j->procs[0].pid, SIGCONT);
        // Stopped processes go back to -1, so an old stop is not taken for the present state; the
        // statuses of exited processes are kept.
        for (int k = 0; k < j->nprocs; k++)
            if (j->procs[k].status != -1 && WIFSTOPPED(j->procs[k].status))
                j->procs[k].status = -1;
    }
    release_interrupts();
}

} // namespace

int jobs_main(int, char**)
{
    int mode = 0;
    int c;
    // The last option wins, so "jobs -l -p" runs with mode 'p'; 0 means no option was given.
    while ((c = next_builtin_option("lp")) != 0)
        mode = c;
    char** args = builtin_args();
    if (!*args) {
        show_changed_jobs(true, mode);
        return 0;
    }
    for (; *args; args++)
        show_job(find_job(*args, false), mode, stdout);
    return 0;
}

int fgbg_main(int, char** argv)
{
    bool fg = argv[0][0] == 'f';
    next_builtin_option("");
    char** args = builtin_args();
    int st = 0;
    // The body runs once even without operands, passing a null name to find_job(). The loop test
    // checks *args before stepping, so it does not move past the terminator.
    do {
        JobRecord* j = find_job(*args, true);
        if (!fg) {
            j->state = job_running;
            // job_number() counts from 1 and the table from 0, hence the subtraction.
            move_behind_stopped(job_number(j) - 1);
            out_printf("[%d] ", job_number(j));
        }
        out_printf("%s", j->procs[0].cmd);
        for (int k = 1; k < j->nprocs; k++)
            out_printf(" | %s", j->procs[k].cmd);
        out_printf("\n");
        // Flushed before the job continues, so that the command text comes ahead of the job's own
        // output.
        fflush(stdout);
        continue_job(j, fg);
        if (fg)
            st = await_job(j);
    } while (*args && *++args);
    return st;
}

int wait_main(int, char**)
{
    JobState* js = shell_jobs;
    js->wait_interruptible = 1;
    // A signal that is already pending ends the builtin here, before it can block.
    if (js->pending_signal)
        unwind_with(unwind_signal);
    next_builtin_option("");
    char** args = builtin_args();
    if (!*args) {
        // The chain is searched afresh after each reap because states may have changed. Only
        // running jobs count, so a stopped job does not keep a plain wait from returning.
        for (;;) {
            JobRecord* running = nullptr;
            for (int i = js->current; i >= 0; i = js->table[i].prev)
                if (js->table[i].state == job_running)
                    running = &js->table[i];
            if (!running)
                break;
            reap_while_running(running, nullptr);
        }
        for (int i = js->current; i >= 0; i = js->table[i].prev)
            if (js->table[i].state == job_done)
                js->table[i].waited = true;
        return 0;
    }
    // The last operand decides the result: a known job followed by an unknown pid gives 127.
    int st = 127;
    for (; *args; args++) {
        JobRecord* j = nullptr;
        if ((*args)[0] == '%') {
            j = find_job(*args, false);
        } else {
            pid_t pid = parse_number(*args);
            // A pipeline is found by its last process only: with pids 101 and 102, "wait 102"
            // matches and "wait 101" yields 127.
            for (int i = js->current; i >= 0 && !j; i = js->table[i].prev)
                if (js->table[i].procs[js->table[i].nprocs - 1].pid == pid)
                    j = &js->table[i];
            if (!j) {
                st = 127;
                continue;
            }
        }
        reap_while_running(j, nullptr);
        j->waited = true;
        // The status must be read before free_job() may give up the record.
        st = job_status(j);
        if (j->state == job_done && !js->job_control)
            free_job(j);
    }
    return st;
}

int killcmd_main(int argc, char** argv)
{
    JobState* js = shell_jobs;
    // With -l as the first argument the words are not searched for jobs.
    if (argv[1] && strcmp(argv[1], "-l") != 0) {
        for (int i = 1; i < argc; i++) {
            if (argv[i][0] != '%')
                continue;
            JobRecord* j = find_job(argv[i], false);
            char buf[24];
            if (j->job_control) {
                // A negative number addresses the whole process group. The leading space keeps the
                // word from starting with '-' like an option.
                snprintf(buf, sizeof buf, " -%u", unsigned(j->procs[0].pid));
                argv[i] = scratch_strdup(buf);
            } else {
                // without job control the job has no group of its own: its processes
                snprintf(buf, sizeof buf, "%u", unsigned(j->procs[0].pid));
                argv[i] = scratch_strdup(buf);
                // One word becomes several, so a larger vector is built on the scratch stack; the
                // old one is left as it is.
                if (j->nprocs > 1) {
                    char** v = static_cast<char**>(
                        scratch_alloc(sizeof(char*) * size_t(argc + j->nprocs + 1)));
                    int n = 0;
                    for (int k = 0; k < i; k++)
                        v[n++] = argv[k];
                    for (int k = 0; k < j->nprocs; k++) {
                        snprintf(buf, sizeof buf, "%u", unsigned(j->procs[k].pid));
                        v[n++] = scratch_strdup(buf);
                    }
                    int next = n;
                    for (int k = i + 1; k < argc; k++)
                        v[n++] = argv[k];
                    v[n] = nullptr;
                    argv = v;
                    argc = n;
                    // Resumes after the inserted pids. For "kill %1 %2" with three processes in
                    // job 1, next is 4, i becomes 3 and the loop's increment lands on %2.
                    i = next - 1;
                }
            }
        }
    }
    (void)js;
    const char* saved = argv[0];
    argv[0] = const_cast<char*>("kill");
    fflush(stdout);
    int st = kill_main(argc, argv);
    argv[0] = const_cast<char*>(saved);
    fflush(stderr);
    return st;
}
