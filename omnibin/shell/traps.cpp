// The shell's signals: modes set from the trap table and the options, the
// handler (it only records), delivering an interrupt from normal code,
// running pending traps at node ends, and the `trap` builtin.
#include "base.h"
#include "builtins.h"
#include "state.h"

#include "ob_signals.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Just stores flags, since little else may be done in a handler. received keeps each signal, while
// pending_signal holds the latest. interrupt_pending is raised for an untrapped SIGINT or during
// an interruptible wait; other signals wait for run_pending_traps.
void on_signal(int sig)
{
    JobState* js = shell_jobs;
    js->received[sig] = 1;
    js->pending_signal = sig;
    if (js->wait_interruptible || (sig == SIGINT && !js->traps[SIGINT]))
        interrupt_pending = 1;
}

bool install(int sig, unsigned char mode)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = mode == sm_caught ? on_signal : mode == sm_ignored ? SIG_IGN : SIG_DFL;
    // Blocks other signals while the handler runs. SA_RESTART is not set, so a blocking call can
    // return with EINTR.
    sigfillset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0;
}

const char* trap_name(int slot)
{
    if (slot == 0)
        return "EXIT";
    return get_signame(slot);
}

} // namespace

// An empty action, which means ignore, counts as set too.
bool trap_is_set(int sig)
{
    return sig >= 0 && sig < signal_slots && shell_jobs->traps[sig];
}

// Derives the wanted mode from the trap: none is default, empty is ignored, text is caught. Call
// it again whenever a trap or one of the options read here changes.
void set_signal(int sig)
{
    JobState* js = shell_jobs;
    const char* t = js->traps[sig];
    unsigned char want = t ? (*t ? sm_caught : sm_ignored) : sm_default;
    // Only the main shell adds its own protection; forked children keep the defaults for signals
    // without a trap.
    if (!t && shell_start->shell_level == 0) {
        if (sig == SIGINT) {
            if (shell_opt(opt_interactive) || shell_start->command || !shell_opt(opt_stdin))
                want = sm_caught;
        } else if (sig == SIGQUIT || sig == SIGTERM) {
            if (shell_opt(opt_interactive))
                want = sm_ignored;
        } else if (sig == SIGTSTP || sig == SIGTTOU) {
            if (shell_opt(opt_monitor))
                want = sm_ignored;
        }
    }
    unsigned char mode = js->sigmode[sig];
    // On first use the mode inherited from the parent process is asked for. A signal ignored at
    // entry stays ignored, except that job control takes over its stop signals.
    if (mode == sm_unknown) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0)
            return;
        if (old.sa_handler == SIG_IGN) {
            if (shell_opt(opt_monitor) && (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU))
                mode = sm_ignored;
            else
                return;
        } else {
            // Equals none of the wanted modes, so the install below is sure to happen.
            mode = sm_reset_pending;
        }
    }
    if (mode == sm_ignored_for_good || mode == want)
        return;
    if (install(sig, want))
        js->sigmode[sig] = want;
}

// After this set_signal leaves the signal alone, whatever traps are set later.
void ignore_signal_for_good(int sig)
{
    JobState* js = shell_jobs;
    if (js->sigmode[sig] != sm_ignored && js->sigmode[sig] != sm_ignored_for_good)
        signal(sig, SIG_IGN);
    js->sigmode[sig] = sm_ignored_for_good;
}

void deliver_interrupt()
{
    JobState* js = shell_jobs;
    interrupt_pending = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Anything but an untrapped SIGINT got here through an interruptible wait, which is only
    // broken off.
    if (!js->received[SIGINT] || js->traps[SIGINT]) {
        // the pending number stays: the builtin's status and the trap use it
        unwind_with(unwind_signal);
    }
    js->received[SIGINT] = 0;
    js->pending_signal = 0;
    if (shell_start->shell_level > 0 || !shell_opt(opt_interactive)) {
        // Death by signal skips normal exit processing, so output is flushed first. Raising SIGINT
        // with the default action lets the parent see the real cause; 130 is the fallback status.
        flush_all();
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
        _exit(128 + SIGINT);
    }
    unwind_with(unwind_interrupt);
}

void run_pending_traps()
{
    static bool running;
    JobState* js = shell_jobs;
    // signals that arrive while an action runs wait for its end
    if (!js->pending_signal || running)
        return;
    // The destructor clears the flag even when an action unwinds, otherwise traps would stay off
    // for good.
    struct Guard {
        Guard() { running = true; }
        ~Guard() { running = false; }
    } guard;
    // Restored after each action so that a trap does not change the status the script sees.
    int saved = shell_vars->exit_status;
    // Cleared before the scan, so a signal arriving during it sets the number again and is found
    // by the next call.
    js->pending_signal = 0;
    for (int sig = 1; sig < signal_slots; sig++) {
        if (!js->received[sig])
            continue;
        js->received[sig] = 0;
        const char* t = js->traps[sig];
        if (!t || !*t)
            continue;
        ScratchScope scope;
        // The action may itself change this trap and free the text, so a copy is run.
        char* action = scratch_strdup(t);
        int skip = evaluate_string(action, sk_errexit);
        shell_vars->exit_status = saved;
        if (skip)
            unwind_with(unwind_exit);
    }
}

// Drops actions that have text but keeps empty ones, so ignored signals remain ignored in the
// child.
void clear_traps_in_child()
{
    JobState* js = shell_jobs;
    for (int sig = 0; sig < signal_slots; sig++) {
        char* t = js->traps[sig];
        if (t && *t) {
            free(t);
            js->traps[sig] = nullptr;
            if (sig)
                set_signal(sig);
        }
    }
}

int trap_main(int, char**)
{
    JobState* js = shell_jobs;
    next_builtin_option("");
    char** args = builtin_args();
    if (!args[0]) {
        for (int sig = 0; sig < signal_slots; sig++)
            if (js->traps[sig]) {
                ScratchScope scope;
                out_printf("trap -- %s %s\n", single_quote(js->traps[sig]), trap_name(sig));
            }
        return 0;
    }
    const char* action = nullptr;
    // With a single operand there is no action and it names a signal to reset. "-" resets as well,
    // while an empty action is stored and means ignore.
    if (args[1]) {
        action = args[0];
        if (strcmp(action, "-") == 0)
            action = nullptr;
        args++;
    }
    for (; *args; args++) {
        int sig = get_signum(*args);
        if (sig < 0 || sig >= signal_slots)
            shell_error("%s: bad trap", *args);
        // Keeps an interrupt from unwinding while the table holds a freed pointer or the signal
        // mode does not match it yet.
        hold_interrupts();
        free(js->traps[sig]);
        js->traps[sig] = action ? shell_strdup(action) : nullptr;
        // Slot 0 is the EXIT trap and has no signal to set.
        if (sig)
            set_signal(sig);
        release_interrupts();
    }
    return 0;
}
