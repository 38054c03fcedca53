// Job control on a terminal: the terminal descriptor, the shell's own
// process group, and handing the terminal to jobs and back.
#include "base.h"
#include "state.h"

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

// Takes a terminal for the shell and passes it between process groups. set_job_control(true) finds
// the terminal, puts the shell in its own group and makes that group the foreground one.
// give_terminal then works on the stored descriptor, and set_job_control(false) hands the terminal
// back.
void give_terminal(pid_t pgrp)
{
    JobState* js = shell_jobs;
    if (js->tty_fd < 0)
        return;
    if (tcsetpgrp(js->tty_fd, pgrp) != 0)
        shell_error("cannot set tty process group (%m)");
}

void set_job_control(bool on)
{
    JobState* js = shell_jobs;
    if (on == js->job_control || shell_start->shell_level > 0)
        return;
    if (on) {
        int fd = open("/dev/tty", O_RDWR);
        bool opened = fd >= 0;
        if (!opened) {
            for (int cand : {2, 1, 0})
                if (isatty(cand)) {
                    fd = cand;
                    break;
                }
        }
        int tfd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 10) : -1;
        // A descriptor borrowed from 0, 1 or 2 must stay open.
        if (opened)
            close(fd);
        if (tfd < 0) {
            shell_vars->options[opt_monitor] = 0;
            return;
        }
        pid_t pg;
        for (;;) {
            pg = tcgetpgrp(tfd);
            if (pg < 0) {
                close(tfd);
                shell_vars->options[opt_monitor] = 0;
                return;
            }
            if (pg == getpgrp())
                break;
            // The shell is in the background. SIGTTIN normally stops its whole group until
            // something continues it, and then the test runs again.
            killpg(0, SIGTTIN);
        }
        js->initial_pgrp = pg;
        js->tty_fd = tfd;
        js->job_control = true;
        set_signal(SIGTSTP);
        set_signal(SIGTTOU);
        set_signal(SIGTTIN);
        setpgid(0, shell_vars->main_pid);
        if (tcsetpgrp(tfd, shell_vars->main_pid) != 0)
            shell_warning("cannot set tty process group (%m)");
        return;
    }
    // The terminal and the old group are restored before the descriptor is closed, since tcsetpgrp
    // needs it.
    if (js->tty_fd >= 0) {
        tcsetpgrp(js->tty_fd, js->initial_pgrp);
        setpgid(0, js->initial_pgrp);
    }
    js->job_control = false;
    set_signal(SIGTSTP);
    set_signal(SIGTTOU);
    set_signal(SIGTTIN);
    if (js->tty_fd >= 0)
        close(js->tty_fd);
    js->tty_fd = -1;
}
