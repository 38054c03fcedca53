// The variable store (39 hash chains of ShellVar), the temporary environment
// of builtins, the positional parameters, local-variable frames, the 14 shell
// options and the special parameters.  Implemented in vars.cpp and
// options.cpp (back half); read by expansion, arithmetic and prompts (front
// half), which call only what is declared here.
#pragma once

#include <cstddef>
#include <sys/types.h>

enum : unsigned {
    vf_exported = 1,
    vf_readonly = 2,
    vf_fixed_record = 4,
    vf_fixed_text = 8,
    vf_stack_text = 16,
    vf_unset = 32,
    vf_no_callback = 64, // request: do not call the change callback
    vf_check_only = 128, // request: check that the assignment could be made, store nothing
    vf_take_text = 256, // request: the text is a heap text handed over
};

struct ShellVar {
    ShellVar* link;
    unsigned flags;
    const char* text; // "name=value", or the name alone when unset
    void (*on_change)(const char* value); // value nullptr when unset
};

// The options, in the order of `set -o` and of the letters.
enum ShellOption : int {
    opt_errexit,
    opt_noglob,
    opt_ignoreeof,
    opt_interactive,
    opt_monitor,
    opt_noexec,
    opt_stdin,
    opt_xtrace,
    opt_verbose,
    opt_noclobber,
    opt_allexport,
    opt_notify,
    opt_nounset,
    opt_vi,
    option_count
};

struct PositionalParams {
    int count;
    bool owned; // the strings and the vector are the shell's heap copies
    char** args; // nullptr-terminated; args[0] is $1
    int optind; // getopts: number of the next argument (from 1)
    int optoff; // getopts: offset inside the current argument, -1 none
};

struct LocalSave {
    LocalSave* link;
    ShellVar* var; // nullptr for "-"
    unsigned flags; // saved flags
    const char* text; // saved text, or the saved 14 option bytes for "-"
};

constexpr int var_chain_count = 39;

struct VarState {
    ShellVar* chains[var_chain_count];
    ShellVar startup[8]; // IFS MAIL MAILPATH PATH PS1 PS2 PS4 OPTIND
    char options[option_count]; // 0 off, 1 on (2: not given, during start-up)
    PositionalParams params;
    LocalSave* locals; // current frame
    char** temp_env; // assignments before a running builtin (name=value), or nullptr
    int temp_env_count;
    const char* shell_name; // $0
    int exit_status; // $?
    pid_t last_bg_pid; // $!, 0 when none
    pid_t main_pid; // $$
};

extern VarState* shell_vars; // allocated by sh_main

inline bool shell_opt(ShellOption o)
{
    return shell_vars->options[o] == 1;
}

// The value of PATH, "" when unset (its start-up record is never freed).
inline const char* path_value()
{
    const ShellVar& v = shell_vars->startup[3];
    return (v.flags & vf_unset) ? "" : v.text + 5;
}

// Creates the eight start-up variables (PS1 "# " for root).
void vars_init(bool root);

// Variables.  NAME ends at "=" or NUL.  Errors raise unwind_error through
// shell_error ("%.*s: bad variable name", "%.*s: is read only").
ShellVar* lookup_var(const char* name);
const char* lookup_value(const char* name); // nullptr when missing or unset
const char* lookup_for_builtin(const char* name);
ShellVar* assign_var(const char* name, const char* value, unsigned flags);
ShellVar* assign_var_text(const char* text, unsigned flags);
int assign_var_safe(const char* name, const char* value, unsigned flags); // 0, or 1 after an error
int remove_var(const char* name); // 0 removed/unset, 1 read-only, 2 not found
void assign_var_list(char** texts, int n, unsigned flags);
// Texts of the variables whose flags & (on|off) == on, on the scratch stack.
char** list_vars(unsigned on, unsigned off, int* count = nullptr);
inline char** exported_environment()
{
    return list_vars(vf_exported, vf_unset);
}
bool is_valid_var_name_prefix(const char* text); // text starts with a name followed by "="
// The value part of a "name=value" text.
const char* var_value_of(const char* text);
// Hash of a name up to "=" or NUL, modulo 39.
unsigned var_hash(const char* name);

// Positional parameters.
void set_positional(char** args, int n); // copies to the heap, owned
void free_positional(PositionalParams& p);

// Locals of function calls.
void make_local(const char* arg); // "name", "name=value" or "-"
void restore_locals(LocalSave* until);

// Special parameters for expansion.
char* option_letters(char* buf); // "$-", buf of at least option_count + 1 bytes

// Options (options.cpp).
void apply_option_changes();
const char* option_name(int o); // long name, "vi" for opt_vi
// Parses options; set_mode true for `set`, false for the command line.
// Returns the index of the first argument that is not an option.  In
// command-line mode the "c" and "l" letters are reported through *cmd_flag
// and *login.
int parse_options(char** argv, bool set_mode, bool* cmd_flag = nullptr, bool* login = nullptr);
// The number parser: digits only, at most INT_MAX, else "Illegal number: %s".
int parse_number(const char* s);

// Single quoting for listings (alias, export -p, set, trap).  Returns a
// scratch text.
char* single_quote(const char* s);
