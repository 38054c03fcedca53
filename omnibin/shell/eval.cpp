// Evaluation of command trees: lists, conditions, loops, for and case,
// subshells and background commands, pipelines, and the two drivers (a
// string, and the read-evaluate loop over an input source).
#include "base.h"
#include "expand.h"
#include "state.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

// Walks command trees and leaves each result in shell_vars->exit_status. evaluate_tree dispatches
// on the node kind and the helpers call back into it. Two flags travel down: ef_tested marks a
// status that is being checked, which turns errexit off, and ef_last marks the final command of a
// process, which ends in an unwind instead of a return. break, continue, return and errexit travel
// up as bits in shell_eval->skip, so code that runs several commands must look at skip after each
// one.
EvalState* shell_eval;

void eval_simple(ShellNode* n, int flags);

namespace {

// Skip handling inside a loop: true when the loop must end.
bool loop_must_end()
{
    EvalState* es = shell_eval;
    // With continue 2 in an inner loop the count drops to 1 and that loop ends; in the outer loop
    // it reaches 0, skip is cleared and the loop goes on with its next round.
    if (es->skip == sk_continue) {
        if (--es->skip_count <= 0) {
            es->skip = 0;
            return false;
        }
        return true;
    }
    // The last loop of a break clears the skip. Return and errexit end the loop too, but stay set
    // for the levels above.
    if (es->skip == sk_break && --es->skip_count <= 0)
        es->skip = 0;
    return true;
}

void eval_loop(ShellNode* n, int flags)
{
    EvalState* es = shell_eval;
    bool until = n->kind == node_until;
    // This is the result if the body never runs. It is kept apart because the condition overwrites
    // exit_status on each round.
    int status = 0;
    es->loop_nest++;
    for (;;) {
        evaluate_tree(n->binary.left, ef_tested);
        if (es->skip) {
            if (loop_must_end())
                break;
            continue;
        }
        // while stops on a nonzero status and until on zero; comparing with the until flag covers
        // both.
        if ((shell_vars->exit_status == 0) == until)
            break;
        // ef_last is dropped because it would end the process after the first round.
        evaluate_tree(n->binary.right, flags & ef_tested);
        status = shell_vars->exit_status;
        if (es->skip && loop_must_end())
            break;
    }
    es->loop_nest--;
    shell_vars->exit_status = status;
}

void eval_for(ShellNode* n, int flags)
{
    EvalState* es = shell_eval;
    ScratchScope scope;
    ArgList list;
    char** items;
    if (n->for_.words) {
        // An expansion can itself raise skip, and the loop is then given up before any item is
        // assigned.
        for (ShellNode* w = n->for_.words; w && !es->skip; w = w->word.next)
            expand_word(w, &list, xf_fields | xf_tilde);
        if (es->skip)
            return;
        items = arglist_vector(&list);
    } else {
        // a copy: the body may replace the parameters
        PositionalParams& p = shell_vars->params;
        items = static_cast<char**>(scratch_alloc(sizeof(char*) * size_t(p.count + 1)));
        for (int i = 0; i < p.count; i++)
            items[i] = scratch_strdup(p.args[i]);
        items[p.count] = nullptr;
    }
    // A list without items gives status 0.
    shell_vars->exit_status = 0;
    es->loop_nest++;
    for (char** it = items; it && *it; it++) {
        assign_var(n->for_.var, *it, 0);
        evaluate_tree(n->for_.body, flags & ef_tested);
        if (es->skip && loop_must_end())
            break;
    }
    es->loop_nest--;
}

void eval_case(ShellNode* n, int flags)
{
    EvalState* es = shell_eval;
    ScratchScope scope;
    ArgList list;
    expand_word(n->case_.subject, &list, xf_tilde);
    // Without xf_fields the subject is not split, and if expansion yields no field it is matched
    // as an empty string.
    const char* subject = list.first ? list.first->text : "";
    shell_vars->exit_status = 0;
    for (ShellNode* item = n->case_.items; item && !es->skip; item = item->case_item.next)
        for (ShellNode* p = item->case_item.patterns; p; p = p->word.next)
            if (case_match(p, subject)) {
                // The first matching pattern decides and the rest are not expanded. An empty body
                // leaves the 0 set above.
                if (item->case_item.body && !es->skip)
                    evaluate_tree(item->case_item.body, flags);
                return;
            }
}

void eval_subshell(ShellNode* n, int flags)
{
    bool background = n->kind == node_background;
    ShellNode* redirs = n->redirected.redirs;
    // Redirection words are expanded before any fork, so their side effects take place in this
    // shell.
    expand_redirections(redirs);
    // If nothing follows in this process a fork can be spared. An exit trap rules that out, since
    // this shell still has to run it afterwards.
    if (!background && (flags & ef_last) && !exit_trap_set()) {
        // this process becomes the subshell
        clear_traps_in_child();
        apply_redirections(redirs, 0);
        evaluate_tree(n->redirected.command, flags);
        return;
    }
    hold_interrupts();
    JobRecord* job = make_job(1);
    // A result of 0 means this is the child, which must not return into the parent's code;
    // run_in_child and ef_last see to that.
    if (spawn_child(job, n, background ? spawn_background : spawn_foreground) == 0) {
        force_release_interrupts();
        flags |= ef_last;
        // A caller's test cannot apply to a background command, because nobody looks at its status
        // there.
        if (background)
            flags &= ~ef_tested;
        run_in_child([&] {
            apply_redirections(redirs, 0);
            evaluate_tree(n->redirected.command, flags);
        });
    }
    // A background job counts as successful as soon as it has started.
    shell_vars->exit_status = background ? 0 : await_job(job);
    release_interrupts();
}

void eval_pipeline(ShellNode* n, int flags)
{
    int count = 0;
    for (CommandList* m = n->pipeline.members; m; m = m->next)
        count++;
    bool background = n->pipeline.background;
    hold_interrupts();
    JobRecord* job = make_job(count);
    int prev_read = -1;
    for (CommandList* m = n->pipeline.members; m; m = m->next) {
        ShellNode* t = m->tree;
        if (t && t->kind == node_simple && t->simple.args &&
            is_valid_name(t->simple.args->word.text)) {
            CommandResult cr;
            // The lookup is done in the parent, so the location found is remembered here and not
            // lost with the child.
            locate_command(t->simple.args->word.text, &cr, 0, path_value());
        }
        // The last member has no successor and gets no pipe, so a | b | c makes three processes
        // and two pipes.
        int pip[2] = {-1, -1};
        if (m->next && pipe(pip) < 0) {
            if (prev_read >= 0)
                close(prev_read);
            shell_error("pipe call failed");
        }
        if (spawn_child(job, t, background ? spawn_background : spawn_foreground) == 0) {
            force_release_interrupts();
            if (pip[0] >= 0)
                close(pip[0]);
            // A descriptor that already has the wanted number is left alone, since closing it
            // after dup2 would shut the stream itself.
            if (prev_read > 0) {
                dup2(prev_read, 0);
                close(prev_read);
            }
            if (pip[1] > 1) {
                dup2(pip[1], 1);
                close(pip[1]);
            }
            run_in_child([&] { evaluate_tree(t, flags | ef_last); });
        }
        if (prev_read >= 0)
            close(prev_read);
        // The parent must give up the write end, or the reader would never see the end of its
        // input.
        if (pip[1] >= 0)
            close(pip[1]);
        prev_read = pip[0];
    }
    if (!background)
        shell_vars->exit_status = await_job(job);
    else
        shell_vars->exit_status = 0;
    release_interrupts();
}

void eval_redirected(ShellNode* n, int flags)
{
    // rf_push saves the current descriptors for pop_redirect, which runs after success, failure
    // and exceptions alike, so saves and restores stay paired.
    int st = apply_redirections_safely(n->redirected.redirs, rf_push, true);
    if (st == 0) {
        try {
            // ef_last is not passed on, because the redirection still has to be undone afterwards.
            evaluate_tree(n->redirected.command, flags & ef_tested);
        } catch (...) {
            pop_redirect(false);
            throw;
        }
    } else {
        shell_vars->exit_status = st;
    }
    pop_redirect(false);
}

} // namespace

void run_in_child_done(int kind)
{
    // An error that ends a child shows up as status 2 in the parent; other kinds keep the status
    // already set.
    if (kind == unwind_error)
        shell_vars->exit_status = 2;
    leave_shell();
}

void evaluate_tree(ShellNode* n, int flags)
{
    EvalState* es = shell_eval;
    // Just simple commands and pipelines trigger errexit themselves. A compound command relies on
    // the commands inside it, which have been checked with their own flags.
    bool errexit_applies = false;
    if (n && n != end_of_input_tree) {
        switch (n->kind) {
        case node_simple:
            eval_simple(n, flags);
            errexit_applies = true;
            break;
        case node_pipeline:
            eval_pipeline(n, flags);
            errexit_applies = true;
            break;
        case node_redirected: eval_redirected(n, flags); break;
        case node_background:
        case node_subshell: eval_subshell(n, flags); break;
        case node_and:
        case node_or:
        case node_sequence: {
            // The left side of && and || is a test, so the failure in false && x does not trigger
            // errexit. ef_last is removed because the right side may still have to run.
            int lf = n->kind == node_sequence ? (flags & ef_tested) : (flags | ef_tested);
            evaluate_tree(n->binary.left, lf & ~ef_last);
            if (es->skip)
                break;
            if (n->kind == node_and && shell_vars->exit_status != 0)
                break;
            if (n->kind == node_or && shell_vars->exit_status == 0)
                break;
            evaluate_tree(n->binary.right, flags);
            break;
        }
        case node_if:
            evaluate_tree(n->if_.cond, ef_tested);
            if (es->skip)
                break;
            if (shell_vars->exit_status == 0)
                evaluate_tree(n->if_.then_part, flags);
            else if (n->if_.else_part)
                evaluate_tree(n->if_.else_part, flags);
            else
                shell_vars->exit_status = 0;
            break;
        case node_while:
        case node_until: eval_loop(n, flags); break;
        case node_for: eval_for(n, flags); break;
        case node_case: eval_case(n, flags); break;
        case node_function_def:
            define_function(n->function.name, n->function.body);
            shell_vars->exit_status = 0;
            break;
        case node_not:
            evaluate_tree(n->not_.command, ef_tested);
            shell_vars->exit_status = shell_vars->exit_status == 0 ? 1 : 0;
            break;
        default: break;
        }
    }
    if (errexit_applies && shell_opt(opt_errexit) && !(flags & ef_tested) &&
        shell_vars->exit_status != 0)
        es->skip |= sk_errexit;
    else if (shell_jobs->pending_signal)
        run_pending_traps();
    check_interrupt();
    // With ef_last this function does not return; the status reaches the catcher through
    // shell_vars.
    if (flags & ef_last)
        unwind_with(unwind_exit);
}

int evaluate_string(const char* text, int mask, int flags)
{
    EvalState* es = shell_eval;
    push_input_string(text);
    try {
        for (;;) {
            // A scope for each command frees its tree before the next one is parsed, so long input
            // does not pile up memory.
            ScratchScope scope;
            ShellNode* n = parse_command_line(0);
            if (n == end_of_input_tree)
                break;
            if (shell_opt(opt_noexec))
                continue;
            // ef_last is handed on for the final command alone; on an earlier one it would end the
            // process with text still unread.
            evaluate_tree(n, (flags & ef_last) && parser_reached_end() ? flags : 0);
            if (es->skip)
                break;
        }
    } catch (...) {
        pop_input();
        throw;
    }
    pop_input();
    // Bits outside the mask end here, while the others stay set for the caller's level.
    es->skip &= mask;
    return es->skip;
}

int read_eval_loop(bool top)
{
    EvalState* es = shell_eval;
    int eofs = 0;
    for (;;) {
        ScratchScope scope;
        if (shell_jobs->job_control)
            show_changed_jobs(false, 0);
        bool prompts = shell_opt(opt_interactive) && top;
        if (prompts)
            mail_check();
        ShellNode* n = parse_command_line(prompts ? 1 : 0);
        if (n == end_of_input_tree) {
            // A nested source ends at once. At the top level end of input may be refused, for
            // stopped jobs or ignoreeof, but after 50 refusals in a row the loop gives up, so a
            // closed terminal cannot spin forever.
            if (!top || eofs >= 50)
                break;
            if (stopped_jobs_check()) {
                eofs++;
                continue;
            }
            if (!shell_opt(opt_ignoreeof))
                break;
            err_str_flush("\nUse \"exit\" to leave shell.\n");
            eofs++;
            continue;
        }
        if (!shell_opt(opt_noexec)) {
            // The shift lets the warning state fade: a value of 2 becomes 1 after one command and
            // 0 after the next.
            shell_jobs->stop_warning >>= 1;
            eofs = 0;
            evaluate_tree(n, 0);
        }
        if (es->skip) {
            // The skip is used up here, so a return ends this source alone. The result tells the
            // caller just whether errexit was the cause.
            int r = es->skip & sk_errexit;
            es->skip = 0;
            return r;
        }
    }
    return 0;
}

CommandSubstitution start_command_substitution(ShellNode* tree)
{
    int p[2];
    if (pipe(p) < 0)
        shell_error("pipe call failed");
    hold_interrupts();
    JobRecord* job = make_job(1);
    if (spawn_child(job, tree, spawn_detached) == 0) {
        force_release_interrupts();
        close(p[0]);
        // If the write end already is descriptor 1 it must stay open.
        if (p[1] != 1) {
            dup2(p[1], 1);
            close(p[1]);
        }
        shell_vars->options[opt_errexit] = 0;
        run_in_child([&] { evaluate_tree(tree, ef_last); });
    }
    release_interrupts();
    // While the parent held this end open, reading the output would never reach its end. The read
    // end passes to the caller until finish_command_substitution closes it.
    close(p[1]);
    return {p[0], job};
}

int finish_command_substitution(CommandSubstitution& cs)
{
    // Closing before the wait matters: a child still writing to a full pipe would otherwise block,
    // and the wait would never finish.
    close(cs.fd);
    cs.fd = -1;
    int st = await_job(cs.job);
    shell_eval->last_cmdsub_status = st;
    return st;
}
