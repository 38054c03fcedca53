// The simple command: expansion of its words, its redirections, the
// assignments for each kind of command, xtrace, the lookup loop of `command`
// and `exec`, running builtins and functions in the shell, and forking or
// executing external commands.
#include "base.h"
#include "builtins.h"
#include "expand.h"
#include "state.h"

#include <cstring>
#include <unistd.h>

namespace {

// Runs one simple command from its parsed node to its exit status. eval_simple expands the words,
// applies the redirections, expands the assignments, peels off `command` prefixes during lookup,
// and then calls a function, runs a builtin in this process or forks for an external program.
// run_builtin and call_function swap in state shared through shell_vars, shell_eval and the
// builtin globals, and put it back on normal return and on unwinding. The redirections pushed for
// the command are popped on both ways out, after the command has run.
void trace_command(const ArgList& assigns, char** argv)
{
    const char* ps4 = lookup_value("PS4");
    char* p = sb_start();
    p = sb_puts(p, ps4 ? ps4 : "");
    bool first = true;
    for (ArgItem* a = assigns.first; a; a = a->next) {
        if (!first)
            p = sb_putc(p, ' ');
        p = sb_puts(p, a->text);
        first = false;
    }
    for (char** v = argv; *v; v++) {
        if (!first)
            p = sb_putc(p, ' ');
        p = sb_puts(p, *v);
        first = false;
    }
    p = sb_putc(p, '\n');
    // The start is fetched again because the builder may have moved while it grew. The line is not
    // committed, so the next string built reuses the space.
    char* s = sb_start();
    size_t n = size_t(p - s);
    int fd = shell_eval->error_fd;
    while (n) {
        ssize_t w = write(fd, s, n);
        // Short writes continue with the rest; a failed write drops what remains of the trace line
        // and leaves the command's status alone.
        if (w <= 0)
            break;
        s += w;
        n -= size_t(w);
    }
}

void make_assignments(const ArgList& assigns, unsigned flags)
{
    for (ArgItem* a = assigns.first; a; a = a->next)
        assign_var_text(a->text, flags);
}

} // namespace

bool run_builtin(const BuiltinEntry* b, int argc, char** argv, int* status, int* kind)
{
    // Builtins can nest, for example when one evaluates further commands, so the outer name and
    // option position are kept in locals.
    const char* saved_name = shell_command_name;
    OptionScan saved_scan = builtin_scan;
    bool failed = false;
    shell_command_name = argc ? argv[0] : nullptr;
    // With argc 0 there is no name to step over, and scanning starts at the terminating null
    // pointer.
    builtin_scan.argptr = argv + (argc ? 1 : 0);
    builtin_scan.optptr = nullptr;
    builtin_scan.optarg = nullptr;
    try {
        *status = b->main(argc, argv);
        // most builtins write nothing: flush only what is pending
        if (ob_stdio_pending(stdout))
            fflush(stdout);
        if (ob_stdio_pending(stderr))
            fflush(stderr);
    } catch (ShellUnwind& u) {
        // *status is not assigned here; the caller derives it from the kind.
        failed = true;
        *kind = u.kind;
    }
    // A write error makes a zero status 1. The stream's error flag is sticky, so it is cleared or
    // the next builtin would be blamed for it.
    if (ferror(stdout)) {
        *status |= 1;
        clearerr(stdout);
    }
    shell_command_name = saved_name;
    builtin_scan = saved_scan;
    shell_jobs->wait_interruptible = 0;
    return failed;
}

void call_function(FunctionBody* f, int argc, char** argv, int flags)
{
    VarState* vs = shell_vars;
    EvalState* es = shell_eval;
    PositionalParams saved = vs->params;
    LocalSave* saved_locals = vs->locals;
    // An interrupt unwinding halfway through this setup would miss finish(), so it is held until
    // the state is complete.
    hold_interrupts();
    // Starting from an empty list means that restore_locals(nullptr) below undoes just the
    // variables made local during this call.
    vs->locals = nullptr;
    // The arguments belong to the caller, hence owned is false; optind 1 and optoff -1 restart
    // option parsing for the function.
    vs->params.owned = false;
    vs->params.args = argv + 1;
    vs->params.count = argc - 1;
    vs->params.optind = 1;
    vs->params.optoff = -1;
    f->refcount++;
    es->func_nest++;
    release_interrupts();
    auto finish = [&] {
        hold_interrupts();
        es->func_nest--;
        release_function_body(f);
        restore_locals(nullptr);
        vs->locals = saved_locals;
        // The function may have replaced its parameters by a list of its own, so this one is
        // released before the caller's is put back.
        free_positional(vs->params);
        vs->params = saved;
        release_interrupts();
        // A return ends at this function; other skip bits stay set for the enclosing code.
        es->skip &= ~sk_return_function;
    };
    try {
        // ef_last is masked out: the cleanup after the body still has to run, so no command in it
        // may replace the process.
        evaluate_tree(f->tree, flags & ef_tested);
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void eval_simple(ShellNode* n, int flags)
{
    EvalState* es = shell_eval;
    VarState* vs = shell_vars;
    ScratchScope scope;
    // Cleared so that a status found here later comes from a substitution in this command.
    es->last_cmdsub_status = 0;

    ArgList args;
    if (ShellNode* w = n->simple.args) {
        const BuiltinEntry* b = find_builtin(w->word.text);
        // Decided from the first word before expansion. For such a builtin, `v=$x` with x holding
        // "a b" stays one argument, "v=a b".
        bool assign_style = b && (builtin_flags(b) & bf_assign);
        for (; w; w = w->word.next) {
            if (assign_style && is_assignment(w->word.text))
                expand_word(w, &args, xf_assign);
            else
                expand_word(w, &args, xf_fields | xf_tilde);
        }
    }
    char** argv = arglist_vector(&args);
    int argc = args.count;
    const char* last_field = nullptr;
    if (shell_opt(opt_interactive) && es->func_nest == 0 && argc > 0)
        last_field = argv[argc - 1];

    es->error_fd = 2;
    // A failure is held in redir_status until the lookup has shown whether the command is a
    // special builtin, which reacts differently.
    int redir_status = apply_redirections_safely(n->simple.redirs, rf_push | rf_error_fd, true);

    bool is_exec = false;
    int status = 0;
    try {
        ArgList assigns;
        const char* path = path_value();
        for (ShellNode* a = n->simple.assigns; a; a = a->word.next) {
            expand_word(a, &assigns, xf_assign);
        }
        // The last PATH= among the assignments wins and governs the lookup of this very command,
        // before the variable itself is changed.
        for (ArgItem* a = assigns.first; a; a = a->next)
            if (strncmp(a->text, "PATH=", 5) == 0)
                path = a->text + 5;

        if (shell_opt(opt_xtrace))
            trace_command(assigns, argv);

        CommandResult cr;
        // Without words, the nameless builtin stands in, so a line of assignments takes the
        // builtin route.
        cr.kind = ck_builtin;
        cr.u.builtin = &nameless_builtin;
        bool special = false;
        char** av = argv;
        int ac = argc;
        bool skip_run = false;

        if (argc > 0) {
            int action = la_report;
            bool first_builtin = true;
            for (;;) {
                locate_command(av[0], &cr, action, path);
                if (cr.kind == ck_unknown) {
                    fflush(stderr);
                    status = 127;
                    skip_run = true;
                    break;
                }
                if (cr.kind != ck_builtin)
                    break;
                const char* bn = builtin_name(cr.u.builtin);
                // Taken from the first builtin found, so under a `command` prefix the flag is that
                // of `command`, not of the builtin behind it.
                if (first_builtin) {
                    special = builtin_flags(cr.u.builtin) & bf_special;
                    first_builtin = false;
                }
                if (strcmp(bn, "exec") == 0) {
                    is_exec = true;
                    break;
                }
                if (strcmp(bn, "command") != 0)
                    break;
                char** p = av + 1;
                bool self = false;
                // Options of `command`: a lone "-" is not one, "--" ends them, and a letter other
                // than p means that `command` itself must run.
                while (*p && (*p)[0] == '-' && (*p)[1]) {
                    char* a = *p++;
                    if (strcmp(a, "--") == 0)
                        break;
                    for (const char* c = a + 1; *c; c++) {
                        if (*c != 'p') {
                            self = true;
                            break;
                        }
                        // Points at the tail of the longer constant, which therefore has to end in
                        // exactly this text.
                        path =
                            ob_PATH_root_path + strlen(ob_PATH_root_path) - strlen("/bin:/usr/bin");
                    }
                    if (self)
                        break;
                }
                if (self || !*p)
                    break;
                // For `command -p ls -l`, p stands at index 2, so ac goes from 4 to 2 and av
                // starts at ls.
                ac -= int(p - av);
                av = p;
                action |= la_skip_functions;
            }
        }

        // An unknown command keeps its 127 even when a redirection failed too.
        if (!skip_run && redir_status) {
            if (special)
                unwind_with(unwind_error);
            status = 2;
            skip_run = true;
        }

        if (!skip_run) {
            switch (cr.kind) {
            case ck_function:
                // Made as ordinary variables before the call, not as locals of the function.
                make_assignments(assigns, 0);
                call_function(cr.u.func, ac, av, flags);
                status = vs->exit_status;
                break;
            case ck_builtin: {
                // Saved because a builtin that evaluates commands can come through here again.
                char** saved_env = vs->temp_env;
                int saved_count = vs->temp_env_count;
                char** env = arglist_vector(&assigns);
                vs->temp_env = env;
                vs->temp_env_count = assigns.count;
                int kind = 0;
                bool failed;
                // a command of assignments alone: their errors end a script
                if (argc == 0)
                    make_assignments(assigns, 0);
                try {
                    if (assigns.count && argc > 0) {
                        if (special)
                            make_assignments(assigns, 0);
                        else if (is_exec && ac > 1)
                            make_assignments(assigns, vf_exported);
                        else
                            make_assignments(assigns, vf_check_only);
                    }
                    failed = run_builtin(cr.u.builtin, ac, av, &status, &kind);
                } catch (ShellUnwind& u) {
                    failed = true;
                    kind = u.kind;
                }
                vs->temp_env = saved_env;
                vs->temp_env_count = saved_count;
                if (failed) {
                    if (kind == unwind_exit)
                        throw ShellUnwind {kind};
                    // An interrupt gives 130, a pending signal 128 plus its number (15 gives 143),
                    // other errors 2. Interrupts and errors in special builtins go on unwinding;
                    // the rest end here as a status.
                    if (kind == unwind_interrupt)
                        status = 130;
                    else if (kind == unwind_signal)
                        status = shell_jobs->pending_signal ? 128 + shell_jobs->pending_signal : 2;
                    else
                        status = 2;
                    if (kind == unwind_interrupt || special) {
                        vs->exit_status = status;
                        throw ShellUnwind {kind};
                    }
                    // The unwinding may have skipped a release, so the hold count is reset before
                    // the shell carries on.
                    force_release_interrupts();
                }
                break;
            }
            default: // ck_external
                // Nothing is left for the shell to do, so it becomes the program without a fork.
                // An exit trap rules this out, since the shell must survive to run it.
                if ((flags & ef_last) && !exit_trap_set()) {
                    for (ArgItem* a = assigns.first; a; a = a->next)
                        assign_var_text(a->text, vf_exported | vf_stack_text);
                    exec_command(av, path, cr.u.index);
                }
                hold_interrupts();
                JobRecord* job = make_job(1);
                if (spawn_child(job, n, spawn_foreground) == 0) {
                    // The child inherited the parent's hold. run_in_child does not return, so
                    // await_job is reached by the parent alone.
                    force_release_interrupts();
                    run_in_child([&] {
                        for (ArgItem* a = assigns.first; a; a = a->next)
                            assign_var_text(a->text, vf_exported | vf_stack_text);
                        exec_command(av, path, cr.u.index);
                    });
                }
                status = await_job(job);
                // stored before a held interrupt (the job died of ^C) unwinds
                vs->exit_status = status;
                release_interrupts();
                break;
            }
        }
    } catch (...) {
        // For exec the saved descriptors are dropped, which lets `exec >file` outlast the command.
        pop_redirect(is_exec);
        throw;
    }
    vs->exit_status = status;
    pop_redirect(is_exec);
    if (last_field)
        assign_var("_", last_field, 0);
}
