// The shell's entry (sh, ash): the global state, the environment, the
// command line, profiles and ENV, the command string or the read-evaluate
// loop, recovery at the top level, mail checks, the banner and the exit
// path with the EXIT trap.
#include "base.h"
#include "builtins.h"
#include "lineedit.h"
#include "state.h"

#include "ob_frame.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Starts the shell in numbered stages and keeps an interactive one alive across errors. sh_main
// builds the global state, then run_stages sets up variables and options, reads the profiles and
// ends in the command string or the input loop. Stages 1 to 4 note their number in shell_start
// before they act, so that a ShellUnwind caught in sh_main can either end the shell or resume
// after the stage that failed. Exits go through leave_shell, which runs the EXIT trap.
OB_NO_USAGE("sh")
OB_NO_USAGE("ash")

StartState* shell_start;

extern char** environ;

namespace {

line_input_t* line_state;

// A failure before any command ran: "$0: text", status 2.
[[noreturn]] void startup_failure(const char* fmt, const char* arg)
{
    fprintf(stderr, "%s: ", shell_vars->shell_name);
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    shell_vars->exit_status = 2;
    leave_shell();
}

void read_profile(const char* path)
{
    if (open_input_file(path, oif_push | oif_silent) < 0)
        return;
    const char* saved = shell_command_name;
    shell_command_name = path;
    int r = read_eval_loop(false);
    shell_command_name = saved;
    pop_input();
    if (r & sk_errexit)
        leave_shell();
}

void import_pwd()
{
    StartState* ss = shell_start;
    const char* pwd = lookup_value("PWD");
    struct stat a, b;
    // An inherited PWD is kept only if it is absolute and has the same device and inode as ".",
    // which preserves a path through symbolic links. Otherwise getcwd decides, with an empty
    // string if it fails.
    if (pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        ss->logical_dir = shell_strdup(pwd);
        ss->physical_dir = nullptr;
    } else {
        char* cwd = getcwd(nullptr, 0);
        ss->logical_dir = shell_strdup(cwd ? cwd : "");
        ss->physical_dir = shell_strdup(ss->logical_dir);
        free(cwd);
    }
    assign_var("PWD", ss->logical_dir, vf_exported);
}

// Start-up state 0: everything up to the profiles.
void initialise(int argc, char** argv)
{
    VarState* vs = shell_vars;
    StartState* ss = shell_start;
    vs->main_pid = getpid();
    // An ignored SIGCHLD is inherited across exec and would keep the shell from collecting the
    // status of its children.
    signal(SIGCHLD, SIG_DFL);
    vars_init(geteuid() == 0);
    for (char** e = environ; *e; e++)
        if (strchr(*e, '='))
            assign_var_text(*e, vf_exported | vf_fixed_text);
    assign_var("PPID", itoa(int(getppid())), 0);
    import_pwd();

    vs->shell_name = argv[0] ? argv[0] : "sh";
    // 2 stands for "not set on the command line". It lets the defaults below tell an explicit
    // choice from none, and whatever is still 2 after them becomes 0. Monitor copies interactive,
    // so interactive must be settled first.
    memset(vs->options, 2, option_count);
    bool cflag = false;
    bool login = false;
    char** rest = argv + 1;
    if (argc > 0)
        rest += parse_options(argv + 1, false, &cflag, &login);
    if (!*rest) {
        if (cflag)
            startup_failure(ob_msg_requires_arg, "-c");
        vs->options[opt_stdin] = 1;
    }
    if (vs->options[opt_interactive] == 2)
        vs->options[opt_interactive] = shell_opt(opt_stdin) && isatty(0) && isatty(1);
    if (vs->options[opt_monitor] == 2)
        vs->options[opt_monitor] = vs->options[opt_interactive];
    for (char& o : vs->options)
        if (o == 2)
            o = 0;
    if (cflag) {
        // The first operand is the command, the next one replaces the shell's name, and the rest
        // become positional: after -c, "cmd a b" gives the name "a" and one parameter, "b".
        ss->command = *rest++;
        if (*rest) {
            vs->shell_name = *rest;
            shell_command_name = *rest;
            rest++;
        }
    } else if (!shell_opt(opt_stdin)) {
        if (open_input_file(*rest, oif_silent) < 0)
            startup_failure("can't open %s", *rest);
        vs->shell_name = *rest;
        shell_command_name = *rest;
        rest++;
    }
    int n = 0;
    while (rest[n])
        n++;
    set_positional(rest, n);
    apply_option_changes();
    ss->login = (argv[0] && argv[0][0] == '-') || login;
    line_state = new_line_input_t(LI_HISTORY | LI_COMPLETION | LI_PATH_LOOKUP);
}

// FROM is the first stage to run. Values above 4 mean that start-up and the command string are
// over, and go straight to the input loop.
[[noreturn]] void run_stages(int from, int argc, char** argv)
{
    StartState* ss = shell_start;
    if (from == 0) {
        initialise(argc, argv);
        from = 1;
    }
    if (from <= 1) {
        ss->stage = 1;
        if (ss->login)
            read_profile("/etc/profile");
    }
    if (from <= 2) {
        ss->stage = 2;
        const char* home = lookup_value("HOME");
        if (ss->login && home && *home) {
            ScratchScope scope;
            // Ten bytes hold the nine of "/.profile" and the terminator.
            char* p = static_cast<char*>(scratch_alloc(strlen(home) + 10));
            strcpy(p, home);
            strcat(p, "/.profile");
            read_profile(p);
        }
    }
    if (from <= 3) {
        ss->stage = 3;
        const char* env = lookup_value("ENV");
        if (shell_opt(opt_interactive) && env && *env) {
            ScratchScope scope;
            read_profile(scratch_strdup(env));
        }
    }
    if (from <= 4) {
        ss->stage = 4;
        if (ss->command)
            evaluate_string(ss->command, 0, shell_opt(opt_stdin) ? 0 : ef_last);
        if (shell_opt(opt_stdin) || !ss->command)
            read_eval_loop(true);
    } else {
        read_eval_loop(true);
    }
    leave_shell();
}

} // namespace

void shell_state_init()
{
    shell_vars = static_cast<VarState*>(shell_malloc(sizeof(VarState)));
    shell_eval = static_cast<EvalState*>(shell_malloc(sizeof(EvalState)));
    shell_exec = static_cast<ExecState*>(shell_malloc(sizeof(ExecState)));
    shell_jobs = static_cast<JobState*>(shell_malloc(sizeof(JobState)));
    shell_start = static_cast<StartState*>(shell_malloc(sizeof(StartState)));
    memset(shell_vars, 0, sizeof(VarState));
    memset(shell_eval, 0, sizeof(EvalState));
    memset(shell_exec, 0, sizeof(ExecState));
    memset(static_cast<void*>(shell_jobs), 0, sizeof(JobState));
    memset(shell_start, 0, sizeof(StartState));
    shell_eval->error_fd = 2;
    // Zero would be a real value in these fields: the first PATH entry, descriptor 0, or an
    // interactive flag that is off. With -1 the first call of interactive_setting_changed always
    // sees a change.
    shell_exec->builtin_location = -1;
    shell_jobs->tty_fd = -1;
    shell_jobs->current = -1;
    shell_start->last_interactive = -1;
}

// The status is saved before the trap runs, so commands in the trap do not alter it; only an exit
// unwind from the trap replaces it. The trap is cleared first to keep it from running twice. _exit
// does not flush stdio, hence flush_all also runs after an unwind.
void leave_shell()
{
    int status = shell_vars->exit_status;
    JobState* js = shell_jobs;
    try {
        if (char* t = js->traps[0]) {
            js->traps[0] = nullptr;
            evaluate_string(t, 0);
            free(t);
        }
        flush_all();
    } catch (ShellUnwind& u) {
        if (u.kind == unwind_exit)
            status = shell_vars->exit_status;
    }
    flush_all();
    set_job_control(false);
    _exit(status);
}

void interactive_setting_changed()
{
    StartState* ss = shell_start;
    int v = shell_vars->options[opt_interactive];
    if (v == ss->last_interactive)
        return;
    ss->last_interactive = v;
    set_signal(SIGINT);
    set_signal(SIGQUIT);
    set_signal(SIGTERM);
    if (v == 1 && !ss->banner_shown) {
        // Straight to the descriptor, after what stdout holds: an idle
        // interactive shell then never pages in printf or a stdio buffer.
        static constexpr char tail[] =
            " built-in shell (ash)\nEnter 'help' for a list of built-in commands.\n\n";
        flush_all();
        hold_interrupts();
        full_write(1, "\n\n", 2);
        full_write(1, ob_banner, strlen(ob_banner));
        full_write(1, tail, sizeof tail - 1);
        release_interrupts();
        ss->banner_shown = true;
    }
}

void mail_check()
{
    StartState* ss = shell_start;
    ScratchScope scope;
    const char* list = lookup_value("MAILPATH");
    if (!list && !lookup_var("MAILPATH"))
        list = nullptr;
    if (!list)
        list = lookup_value("MAIL");
    const char* p = list;
    for (int i = 0; p && i < 10; i++) {
        char* full;
        const char* opt;
        p = path_next(p, "", &full, &opt);
        // With an empty name path_next turns "/var/mail/box" into "/var/mail/box/", and the slash
        // must go before stat can find a plain file.
        size_t n = strlen(full);
        if (n && full[n - 1] == '/')
            full[n - 1] = 0;
        if (!*full)
            continue;
        struct stat st;
        if (stat(full, &st) != 0) {
            // Time 0 makes the file count as new mail once it appears.
            ss->mail_times[i] = 0;
            continue;
        }
        // While mail_changed is set, this pass only records the times, so mail that is already
        // there is not announced.
        if (!ss->mail_changed && st.st_mtime != ss->mail_times[i]) {
            const char* msg = opt && *opt ? opt : "you have mail";
            fprintf(stderr, "%s\n", msg);
            fflush(stderr);
        }
        ss->mail_times[i] = st.st_mtime;
    }
    ss->mail_changed = false;
}

int interactive_read_line(const char* prompt, char* buf, int size)
{
    if (line_state)
        line_state->path_lookup = lookup_value("PATH");
    int n = read_line_input(prompt ? prompt : "", buf, size, line_state);
    // 0 means the read was interrupted before any byte arrived. Without a trap on SIGINT the
    // pending interrupt is acted on here; with one, the caller gets the 0.
    if (n == 0 && interrupt_pending && !trap_is_set(SIGINT))
        check_interrupt();
    return n;
}

int sh_main(int argc, char** argv)
{
    shell_base_init();
    shell_state_init();
    ScratchMark start_mark;
    scratch_set_mark(&start_mark);
    int from = 0;
    for (;;) {
        try {
            run_stages(from, argc, argv);
        } catch (ShellUnwind& u) {
            StartState* ss = shell_start;
            shell_eval->skip = 0;
            shell_eval->loop_nest = 0;
            pop_all_inputs();
            parser_reset();
            pop_all_redirects(false);
            if (u.kind == unwind_error)
                shell_vars->exit_status = 2;
            // Only an interactive shell past stage 0, with shell_level at zero, survives an error
            // or interrupt.
            if (u.kind == unwind_exit || ss->stage == 0 || !shell_opt(opt_interactive) ||
                ss->shell_level > 0)
                leave_shell();
            if (u.kind == unwind_interrupt)
                err_str_flush("\n");
            scratch_release_mark(&start_mark);
            scratch_set_mark(&start_mark);
            // An unwind thrown between hold_interrupts and release_interrupts skips the release,
            // so the hold is undone here.
            force_release_interrupts();
            // An error in /etc/profile, stage 1, resumes at stage 2 with the user's profile; one
            // in stage 4 gives 5, the plain input loop.
            from = ss->stage + 1;
        }
    }
}
