// The evaluator: walks command trees, runs builtins in-process, forks and
// executes the rest, keeps the exit status and the break/continue/return
// state.  Implemented in eval.cpp and eval_simple.cpp (back half).  The front
// half calls evaluate_tree for command substitution (through
// start_command_substitution below), and reads last_cmdsub_status.
#pragma once

#include <sys/types.h>

#include "base.h"

union ShellNode;
struct JobRecord;

enum : int {
    ef_last = 1, // the evaluation is the last thing the process does
    ef_tested = 2, // the status is tested: errexit does not apply
};

enum : int {
    sk_break = 1,
    sk_continue = 2,
    sk_return_function = 4,
    sk_return_file = 8,
    sk_errexit = 16,
};

struct FunctionBody {
    int refcount; // 0 for the table's reference
    ShellNode* tree;
    // the nodes and texts follow in the same block
};

struct EvalState {
    int last_cmdsub_status;
    int skip; // sk_* or 0
    int skip_count; // loops a break/continue still has to leave
    int loop_nest;
    int func_nest;
    int error_fd; // descriptor for xtrace and builtin messages (normally 2)
    const char* cmd_path; // PATH for the current simple command
};

extern EvalState* shell_eval;

void evaluate_tree(ShellNode* tree, int flags);
// FLAGS may hold ef_last: the last command of the text is then the last
// thing the process does (the "-c" command).
int evaluate_string(const char* text, int mask, int flags = 0);
int read_eval_loop(bool top);

// A forked child evaluates through this: whatever unwinds ends the child
// through the exit path (an error with status 2).
[[noreturn]] void run_in_child_done(int kind);
template<typename F>
[[noreturn]] void run_in_child(F body)
{
    try {
        body();
    } catch (ShellUnwind& u) {
        run_in_child_done(u.kind);
    }
    run_in_child_done(-1);
}

// The simple command (eval_simple.cpp) and function calls.
void eval_simple(ShellNode* n, int flags);
void call_function(FunctionBody* f, int argc, char** argv, int flags);
// Runs a builtin with the command name and option scanner set; returns
// true when it ended by an exception, whose kind is stored in *kind.
bool run_builtin(const struct BuiltinEntry* b, int argc, char** argv, int* status, int* kind);

// The last command line parsed was ended by the end of its input (parser).
bool parser_reached_end();

// Mail check before a top-level prompt (main.cpp).
void mail_check();

// Function definitions (eval_func.cpp).
FunctionBody* copy_function_body(ShellNode* tree);
void release_function_body(FunctionBody* f);
void define_function(const char* name, ShellNode* tree);
int remove_function(const char* name); // 0 removed, 1 none

// Command substitution for the expander: forks a detached child that
// evaluates TREE with its output to a pipe; returns the read end.  finish
// closes it, waits for the child and returns its status, which it also
// stores in last_cmdsub_status.
struct CommandSubstitution {
    int fd;
    JobRecord* job;
};
CommandSubstitution start_command_substitution(ShellNode* tree);
int finish_command_substitution(CommandSubstitution& cs);
