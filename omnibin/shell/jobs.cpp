// The job table: making jobs, forking children into them, reaping with
// wait3, job statuses, job specifications, job lines and change reports.
#include "base.h"
#include "nodes.h"
#include "state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Keeps the table of jobs and their processes, and follows children from fork to their last
// status. make_job takes a slot, spawn_child forks a process into it, wait_one stores what wait3
// reports and works out the job's state, and await_job or show_job frees the slot once the job is
// done. The jobs form a list, current first, linked by table index because the table can move when
// it grows. For the same reason a JobRecord pointer must not be kept across a call of make_job.
JobState* shell_jobs;

namespace {

char empty_text[1];

JobRecord* job_at(int i)
{
    return i >= 0 ? &shell_jobs->table[i] : nullptr;
}
int index_of(const JobRecord* j)
{
    return int(j - shell_jobs->table);
}

// Removes a job by walking the links themselves, so the head needs no special case. An index that
// is not in the list changes nothing. The removed record keeps its own prev.
void unlink_job(int idx)
{
    JobState* js = shell_jobs;
    int* pp = &js->current;
    while (*pp >= 0 && *pp != idx)
        pp = &js->table[*pp].prev;
    if (*pp == idx)
        *pp = js->table[idx].prev;
}

void link_after(int idx, int after)
{
    JobState* js = shell_jobs;
    int* pp = after < 0 ? &js->current : &js->table[after].prev;
    js->table[idx].prev = *pp;
    *pp = idx;
}

} // namespace

// Moves a job behind the stopped jobs at the head of the list.
void move_behind_stopped(int idx)
{
    // With stopped jobs 3 and 1 at the head and done job 0 after them, moving 2 gives 3, 1, 2, 0.
    // With no stopped job at the head, after stays -1 and the job becomes the head.
    unlink_job(idx);
    int after = -1;
    for (int i = shell_jobs->current; i >= 0 && shell_jobs->table[i].state == job_stopped;
         i = shell_jobs->table[i].prev)
        after = i;
    link_after(idx, after);
}

namespace {

void make_current(int idx)
{
    unlink_job(idx);
    link_after(idx, -1);
}

} // namespace

int job_number(const JobRecord* job)
{
    return index_of(job) + 1;
}

namespace {

// Without job control, finished background jobs are kept until `wait` asks
// for them; beyond a bound the oldest are let go, so a long script that keeps
// starting `cmd &` neither grows the table nor slows every new job.
constexpr long retained_done_max = 1024;

void forget_old_done_jobs()
{
    JobState* js = shell_jobs;
    if (js->table_size <= retained_done_max)
        return;
    long cap = sysconf(_SC_CHILD_MAX);
    if (cap < 25 || cap > retained_done_max)
        cap = retained_done_max;
    long done = 0;
    int oldest = -1;
    // New jobs go in at the head, so the last done job met is taken as the oldest. One is freed
    // per call, which keeps pace because make_job calls this for each new job.
    for (int i = js->current; i >= 0; i = js->table[i].prev)
        if (js->table[i].state == job_done) {
            done++;
            oldest = i;
        }
    if (done > cap && oldest >= 0)
        free_job(&js->table[oldest]);
}

} // namespace

JobRecord* make_job(int nprocs)
{
    JobState* js = shell_jobs;
    if (!js->job_control) {
        // collect what has ended, so finished jobs count as done
        while (wait_one(false, nullptr) > 0) { }
        forget_old_done_jobs();
    }
    int idx = -1;
    for (int i = 0; i < js->table_size; i++) {
        JobRecord* j = &js->table[i];
        if (!j->used) {
            idx = i;
            break;
        }
        // Without job control, a done job that has been waited for has nothing left to tell, so
        // its slot is used again.
        if (!js->job_control && j->state == job_done && j->waited) {
            free_job(j);
            idx = i;
            break;
        }
    }
    hold_interrupts();
    if (idx < 0) {
        idx = js->table_size;
        int n = js->table_size + 4;
        js->table =
            static_cast<JobRecord*>(shell_realloc(js->table, sizeof(JobRecord) * size_t(n)));
        memset(js->table + js->table_size, 0, sizeof(JobRecord) * 4);
        js->table_size = n;
        // A job of one process points procs at its own first field, so those pointers must be set
        // anew after the table has moved. Heap arrays did not move.
        for (int i = 0; i < idx; i++)
            if (js->table[i].used && !js->table[i].heap_procs)
                js->table[i].procs = &js->table[i].first;
    }
    JobRecord* j = &js->table[idx];
    memset(j, 0, sizeof(*j));
    j->job_control = js->job_control;
    j->used = true;
    j->heap_procs = nprocs > 1;
    j->procs = j->heap_procs
        ? static_cast<JobProcess*>(shell_malloc(sizeof(JobProcess) * size_t(nprocs)))
        : &j->first;
    link_after(idx, -1);
    release_interrupts();
    return j;
}

// Frees the command texts and gives the slot back. empty_text is static and must not go to free.
// The record's state and prev stay readable afterwards.
void free_job(JobRecord* job)
{
    hold_interrupts();
    for (int i = 0; i < job->nprocs; i++)
        if (job->procs[i].cmd && job->procs[i].cmd != empty_text)
            free(job->procs[i].cmd);
    if (job->heap_procs)
        free(job->procs);
    job->heap_procs = false;
    job->used = false;
    job->nprocs = 0;
    unlink_job(index_of(job));
    release_interrupts();
}

void free_all_jobs()
{
    JobState* js = shell_jobs;
    for (int i = 0; i < js->table_size; i++)
        if (js->table[i].used)
            free_job(&js->table[i]);
    js->current = -1;
}

pid_t spawn_child(JobRecord* job, ShellNode* tree, int mode)
{
    JobState* js = shell_jobs;
    bool was_main = shell_start->shell_level == 0;
    // Output still buffered would otherwise be written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        if (job)
            free_job(job);
        shell_error("cannot fork");
    }
    if (pid == 0) {
        shell_start->shell_level++;
        close_script_input();
        clear_traps_in_child();
        bool jc = js->job_control;
        js->job_control = false;
        if (mode != spawn_detached) {
            if (job && job->job_control && jc && was_main) {
                // The first process of a pipeline leads its group, and later ones join it by its
                // pid. Parent and child both call setpgid, so the group is right whichever runs
                // first.
                pid_t pgrp = job->nprocs ? job->procs[0].pid : getpid();
                setpgid(0, pgrp);
                if (mode == spawn_foreground && tcsetpgrp(js->tty_fd, pgrp) != 0)
                    shell_error("cannot set tty process group (%m)");
                // SIGTTOU goes back to its default only after tcsetpgrp, because that call would
                // stop a background process that takes the default.
                signal(SIGTSTP, SIG_DFL);
                signal(SIGTTOU, SIG_DFL);
                js->sigmode[SIGTSTP] = sm_default;
                js->sigmode[SIGTTOU] = sm_default;
            } else if (mode == spawn_background) {
                ignore_signal_for_good(SIGINT);
                ignore_signal_for_good(SIGQUIT);
                // Without job control a background job must not compete for the shell's input.
                // Only the first process is switched to the null device, as later ones in a
                // pipeline read from the pipe. open gives 0 because that is the lowest free
                // descriptor after the close.
                if (!job || job->nprocs == 0) {
                    close(0);
                    if (open(ob_dev_null, O_RDONLY) != 0)
                        shell_error("can't open %s", ob_dev_null);
                }
            }
        }
        if (js->tty_fd >= 0) {
            close(js->tty_fd);
            js->tty_fd = -1;
        }
        if (was_main && shell_opt(opt_interactive)) {
            set_signal(SIGINT);
            set_signal(SIGQUIT);
            set_signal(SIGTERM);
        }
        free_all_jobs();
        js->jobless_children = 0;
        return 0;
    }
    if (!job) {
        // Children without a job are only counted. Those that have ended are collected here, so
        // that they do not pile up as zombies.
        while (js->jobless_children > 0 && wait_one(false, nullptr) > 0) { }
        js->jobless_children++;
        return pid;
    }
    if (mode != spawn_detached && job->job_control) {
        pid_t pgrp = job->nprocs ? job->procs[0].pid : pid;
        setpgid(pid, pgrp);
    }
    if (mode == spawn_background) {
        shell_vars->last_bg_pid = pid;
        // A stopped job at the head stays the current one when a background job starts.
        move_behind_stopped(index_of(job));
    }
    JobProcess* p = &job->procs[job->nprocs++];
    p->pid = pid;
    p->status = -1;
    p->cmd = empty_text;
    if (js->job_control && tree)
        p->cmd = render_command(tree);
    return pid;
}

// Collects one child, whichever job it belongs to. The result is its pid, 0 if block is false and
// nothing has changed, or -1 with errno from wait3 if there is no child or a signal broke the
// wait.
pid_t wait_one(bool block, JobRecord* waited_for)
{
    JobState* js = shell_jobs;
    int st;
    int flags = (js->job_control ? WUNTRACED : 0) | (block ? 0 : WNOHANG);
    pid_t pid = wait3(&st, flags, nullptr);
    if (pid <= 0)
        return pid;
    hold_interrupts();
    JobRecord* found = nullptr;
    for (int i = js->current; i >= 0; i = js->table[i].prev) {
        JobRecord* j = &js->table[i];
        // A done job is passed over, since its pids may have been given to new processes by now.
        if (j->state == job_done)
            continue;
        bool has = false;
        for (int k = 0; k < j->nprocs; k++)
            if (j->procs[k].pid == pid) {
                j->procs[k].status = st;
                has = true;
            }
        if (!has)
            continue;
        found = j;
        // One process still at -1 makes the whole job running. Otherwise one stopped process makes
        // it stopped, and only when all have ended is it done. A pipeline with statuses 0 and -1
        // is therefore running.
        unsigned char state = job_done;
        for (int k = 0; k < j->nprocs; k++) {
            int s = j->procs[k].status;
            if (s == -1) {
                state = job_running;
                break;
            }
            if (WIFSTOPPED(s)) {
                state = job_stopped;
                j->stop_status = s;
            }
        }
        if (state != job_running)
            j->changed = true;
        if (state != j->state) {
            j->state = state;
            if (state == job_stopped)
                make_current(i);
        }
        break;
    }
    if (!found && !WIFSTOPPED(st) && js->jobless_children > 0)
        js->jobless_children--;
    release_interrupts();
    // Only the job being waited for is described at once. Changes in other jobs are left to
    // show_changed_jobs.
    if (found && found == waited_for) {
        char buf[128];
        const char* t = status_text(st, true, buf, sizeof buf);
        if (*t) {
            fprintf(stderr, "%s\n", t);
            fflush(stderr);
        }
    }
    return pid;
}

int job_status(JobRecord* job)
{
    // The last process of a pipeline gives the job's status. Death by a signal gives 128 plus its
    // number, so SIGINT, number 2, gives 130.
    int st = job->state == job_stopped ? job->stop_status : job->procs[job->nprocs - 1].status;
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSTOPPED(st))
        return 128 + WSTOPSIG(st);
    if (WTERMSIG(st) == SIGINT)
        job->killed_by_sigint = true;
    return 128 + WTERMSIG(st);
}

void reap_while_running(JobRecord* job, JobRecord* report)
{
    while (job->state == job_running) {
        pid_t pid = wait_one(true, report);
        if (pid < 0) {
            if (errno == EINTR) {
                check_interrupt();
                continue;
            }
            // nothing left to wait for: the remaining processes are gone
            for (int k = 0; k < job->nprocs; k++)
                if (job->procs[k].status == -1)
                    job->procs[k].status = 0;
            job->state = job_done;
        }
    }
}

int await_job(JobRecord* job)
{
    reap_while_running(job, job);
    // The status is taken before free_job discards the process records. A stopped job is kept, so
    // that find_job can still find it.
    int st = job_status(job);
    if (job->job_control) {
        give_terminal(shell_vars->main_pid);
        // The terminal sent the interrupt to the job's own group, not to the shell's, so the shell
        // raises it for itself.
        if (job->killed_by_sigint)
            raise(SIGINT);
    }
    if (job->state == job_done)
        free_job(job);
    return st;
}

const char* status_text(int st, bool signals_only, char* buf, int size)
{
    buf[0] = 0;
    if (WIFEXITED(st)) {
        if (!signals_only) {
            if (WEXITSTATUS(st))
                snprintf(buf, size_t(size), "Done(%d)", WEXITSTATUS(st));
            else
                snprintf(buf, size_t(size), "Done");
        }
        return buf;
    }
    int sig = WIFSTOPPED(st) ? WSTOPSIG(st) : WTERMSIG(st);
    // With signals_only the text is empty for exits, stops, SIGINT and SIGPIPE, and wait_one then
    // prints nothing.
    if (signals_only && (WIFSTOPPED(st) || sig == SIGINT || sig == SIGPIPE))
        return buf;
    const char* d = strsignal(sig);
    snprintf(buf, size_t(size), "%s%s", d ? d : "Unknown signal",
        !WIFSTOPPED(st) && WCOREDUMP(st) ? " (core dumped)" : "");
    return buf;
}

JobRecord* find_job(const char* spec, bool need_job_control)
{
    JobState* js = shell_jobs;
    JobRecord* j = nullptr;
    const char* shown = spec ? spec : "%%";
    if (!spec || !strcmp(spec, "%") || !strcmp(spec, "%%") || !strcmp(spec, "%+")) {
        j = job_at(js->current);
        if (!j)
            shell_error("No current job");
    } else if (!strcmp(spec, "%-")) {
        JobRecord* c = job_at(js->current);
        j = c ? job_at(c->prev) : nullptr;
        if (!j)
            shell_error("No previous job");
    } else if (spec[0] == '%' && spec[1] >= '0' && spec[1] <= '9') {
        const char* p = spec + 1;
        long n = 0;
        // The bound keeps n from overflowing. A longer number leaves digits unread, so *p is not
        // zero and the job is refused.
        while (*p >= '0' && *p <= '9' && n < 1000000)
            n = n * 10 + (*p++ - '0');
        if (*p || n < 1 || n > js->table_size || !js->table[n - 1].used)
            shell_error("No such job: %s", spec);
        j = &js->table[n - 1];
    } else if (spec[0] == '%') {
        bool contains = spec[1] == '?';
        const char* text = spec + (contains ? 2 : 1);
        for (int i = js->current; i >= 0; i = js->table[i].prev) {
            const char* cmd = js->table[i].procs[0].cmd;
            bool match =
                contains ? strstr(cmd, text) != nullptr : strncmp(cmd, text, strlen(text)) == 0;
            if (match) {
                if (j)
                    shell_error("%s: ambiguous", spec);
                j = &js->table[i];
            }
        }
        if (!j)
            shell_error("No such job: %s", spec);
    } else {
        shell_error("No such job: %s", spec);
    }
    if (need_job_control && !j->job_control)
        shell_error("job %s not created under job control", shown);
    return j;
}

// Prints one job line (modes of the jobs builtin: 0 plain, 'l' with pids,
// 'p' process group only) to F; a done job is freed afterwards.
void show_job(JobRecord* j, int mode, FILE* f)
{
    JobState* js = shell_jobs;
    if (mode == 'p') {
        fprintf(f, "%d\n", int(j->procs[0].pid));
    } else {
        char head[64];
        // Job 1 gives a head of six characters, and the sign goes to index 4, as in "[1] + ".
        int num_len = snprintf(head, sizeof head, "[%d]   ", job_number(j));
        int idx = index_of(j);
        if (idx == js->current)
            head[num_len - 2] = '+';
        else if (js->current >= 0 && js->table[js->current].prev == idx)
            head[num_len - 2] = '-';
        int len = num_len;
        if (mode == 'l')
            len += snprintf(head + len, sizeof head - size_t(len), "%d ", int(j->procs[0].pid));
        char st[128];
        const char* state = "Running";
        if (j->state == job_stopped)
            state = status_text(j->stop_status, false, st, sizeof st);
        else if (j->state == job_done)
            state = status_text(j->procs[j->nprocs - 1].status, false, st, sizeof st);
        // Commands line up at column 32. "[1] + Running" takes 13 columns, so 19 blanks follow. A
        // head and state that reach column 32 get one blank.
        int col = len + int(strlen(state));
        fprintf(f, "%s%s%*s%s", head, state, col < 32 ? 32 - col : 1, "", j->procs[0].cmd);
        for (int k = 1; k < j->nprocs; k++) {
            if (mode == 'l') {
                int pid = int(j->procs[k].pid);
                int w = num_len + snprintf(nullptr, 0, "%d ", pid);
                fprintf(f, " |\n%*s%d %*s%s", num_len, "", pid, w < 32 ? 32 - w : 1, "",
                    j->procs[k].cmd);
            } else {
                fprintf(f, " | %s", j->procs[k].cmd);
            }
        }
        fputc('\n', f);
    }
    fflush(f);
    j->changed = false;
    if (j->state == job_done)
        free_job(j);
}

void show_changed_jobs(bool all, int mode)
{
    while (wait_one(false, nullptr) > 0) { }
    JobState* js = shell_jobs;
    for (int i = js->current; i >= 0;) {
        JobRecord* j = &js->table[i];
        // The next index is read first, because show_job frees a done job.
        i = j->prev;
        if (all || j->changed)
            show_job(j, mode, all ? stdout : stderr);
    }
}

bool stopped_jobs_check()
{
    JobState* js = shell_jobs;
    // After one warning stop_warning is not zero, so a second call in that state lets the caller
    // go on.
    if (js->stop_warning)
        return false;
    JobRecord* c = job_at(js->current);
    if (c && c->state == job_stopped) {
        err_str_flush("You have stopped jobs.\n");
        js->stop_warning = 2;
        return true;
    }
    return false;
}
