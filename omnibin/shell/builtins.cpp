// The builtin table, the builtins' option scanner, command descriptions for
// `type` and `command -v/-V`, and the small builtins of evaluation flow.
#include "builtins.h"
#include "base.h"
#include "expand.h"
#include "state.h"

#include <cstring>

// Holds the builtin table with its lookup, the option scanner that the builtins share, and the
// small builtins that steer evaluation. Loop and return builtins do not jump: they set skip in
// shell_eval and return, and the evaluator unwinds step by step when it sees it. exit and exec
// instead leave without returning. command and type both report through describe_command. The
// scanner keeps its position in builtin_scan, so operands are right only once the options have
// been read.
int dot_main(int, char**);
int alias_main(int, char**);
int unalias_main(int, char**);
int cd_main(int, char**);
int pwd_main(int, char**);
int export_main(int, char**);
int unset_main(int, char**);
int local_main(int, char**);
int set_main(int, char**);
int shift_main(int, char**);
int getopts_main(int, char**);
int read_main(int, char**);
int ulimit_main(int, char**);
int umask_main(int, char**);
int times_main(int, char**);
int trap_main(int, char**);
int jobs_main(int, char**);
int fgbg_main(int, char**);
int wait_main(int, char**);
int killcmd_main(int, char**);

namespace {

int true_main(int, char**)
{
    return 0;
}
int false_main(int, char**)
{
    return 1;
}

int nameless_main(int, char**)
{
    // The status of a command without words is that of its last command substitution, as stored by
    // finish_command_substitution, so x=$(false) yields 1.
    return shell_eval->last_cmdsub_status;
}

int break_main(int, char** argv)
{
    EvalState* es = shell_eval;
    int n = argv[1] ? parse_number(argv[1]) : 1;
    if (n <= 0)
        shell_error("Illegal number: %s", argv[1]);
    // A count above the nesting depth is cut to it, so break 5 inside two loops leaves both.
    // Outside a loop n becomes 0 and nothing is skipped.
    if (n > es->loop_nest)
        n = es->loop_nest;
    if (n > 0) {
        // The first letter tells continue from break. loop_must_end later lowers skip_count once
        // for each loop it passes.
        es->skip = argv[0][0] == 'c' ? sk_continue : sk_break;
        es->skip_count = n;
    }
    return 0;
}

int return_main(int, char** argv)
{
    EvalState* es = shell_eval;
    // Without an argument the status of the previous command is passed on.
    int st = argv[1] ? parse_number(argv[1]) : shell_vars->exit_status;
    // Inside a function the skip ends the function, and otherwise the file being read.
    es->skip = es->func_nest ? sk_return_function : sk_return_file;
    return st;
}

int exit_main(int, char** argv)
{
    // If stopped_jobs_check reports true the exit is called off and the shell goes on.
    if (stopped_jobs_check())
        return 0;
    if (argv[1])
        shell_vars->exit_status = parse_number(argv[1]);
    unwind_with(unwind_exit);
}

int eval_main(int argc, char** argv)
{
    if (argc < 2)
        return shell_vars->exit_status;
    const char* text = argv[1];
    if (argc > 2) {
        // Each word counts one byte extra, for the space after it or for the final zero: "a" and
        // "bc" need 2 + 3 = 5 bytes, the size of "a bc" with its end.
        size_t n = 0;
        for (int i = 1; i < argc; i++)
            n += strlen(argv[i]) + 1;
        char* t = static_cast<char*>(scratch_alloc(n));
        char* o = t;
        for (int i = 1; i < argc; i++) {
            if (i > 1)
                *o++ = ' ';
            size_t l = strlen(argv[i]);
            memcpy(o, argv[i], l);
            o += l;
        }
        *o = 0;
        text = t;
    }
    // The mask lets break, continue and return inside the text reach the code around eval. The
    // errexit bit is cleared because the text runs without the caller's ef_tested; evaluate_tree
    // then judges the status of eval itself with the right flags.
    evaluate_string(text, ~sk_errexit);
    return shell_vars->exit_status;
}

int exec_main(int, char**)
{
    // The empty option string rejects any option letter, while a "--" is still stepped over.
    next_builtin_option("");
    char** args = builtin_args();
    if (!*args)
        return 0;
    // Both options are switched off and applied while this process is still the shell, because
    // after the exec there is no shell left to do so.
    shell_vars->options[opt_interactive] = 0;
    shell_vars->options[opt_monitor] = 0;
    apply_option_changes();
    const char* path = lookup_value("PATH");
    exec_command(args, path ? path : "", 0);
}

int command_main(int, char**)
{
    bool verbose = false;
    bool describe = false;
    const char* path = nullptr;
    int c;
    // -v does not clear verbose, so -V wins whichever of the two comes first.
    while ((c = next_builtin_option("pvV")) != 0) {
        if (c == 'V')
            verbose = describe = true;
        else if (c == 'v')
            describe = true;
        else
            path = ob_PATH_root_path + strlen(ob_PATH_root_path) - strlen("/bin:/usr/bin");
    }
    char** args = builtin_args();
    if (describe && *args)
        return describe_command(*args, verbose, path);
    return 0;
}

int type_main(int, char** argv)
{
    char** a = argv + 1;
    bool verbose = true;
    // A first word starting with '-' is dropped and selects the brief form.
    if (*a && (*a)[0] == '-') {
        a++;
        verbose = false;
    }
    int st = 0;
    for (; *a; a++)
        st |= describe_command(*a, verbose, nullptr);
    return st;
}

int hash_main(int, char**)
{
    int c;
    while ((c = next_builtin_option("r")) != 0) {
        hash_delete_externals();
        return 0;
    }
    char** args = builtin_args();
    if (!*args) {
        hash_list();
        return 0;
    }
    int st = 0;
    const char* path = lookup_value("PATH");
    for (; *args; args++) {
        HashedCommand* e = hash_find(*args);
        // A remembered location is dropped first, so that locate_command searches again. Functions
        // stay, as do builtins unless the path itself holds a place for them.
        if (e &&
            (e->kind == ck_external ||
                (e->kind == ck_builtin && shell_exec->builtin_location >= 0)))
            hash_delete(*args);
        CommandResult cr;
        locate_command(*args, &cr, la_report, path ? path : "");
        if (cr.kind == ck_unknown)
            st = 1;
    }
    return st;
}

int help_main(int, char**)
{
    out_printf("\nBuilt-in commands:\n-------------------\n");
    int col = 0;
    bool line_start = true;
    for (const BuiltinEntry& b : builtin_table) {
        // out_printf returns the characters written, a tab counting as one, and a line is ended
        // once the sum passes 60.
        col += out_printf("%c%s", line_start ? '\t' : ' ', builtin_name(&b));
        line_start = false;
        if (col > 60) {
            out_printf("\n");
            col = 0;
            line_start = true;
        }
    }
    out_printf("\n\n");
    return 0;
}

} // namespace

// find_builtin does a binary search, so the order must follow strcmp on the text after the digit.
// The digit is a sum of flags: 7 for export is special, regular and assign together. A new entry
// needs builtin_count raised as well, and too few entries would leave null names for the search to
// trip on.
const BuiltinEntry builtin_table[builtin_count] = {
    {"3.", dot_main},
    {"3:", true_main},
    {"6alias", alias_main},
    {"2bg", fgbg_main},
    {"3break", break_main},
    {"2cd", cd_main},
    {"0chdir", cd_main},
    {"2command", command_main},
    {"3continue", break_main},
    {"3eval", eval_main},
    {"3exec", exec_main},
    {"3exit", exit_main},
    {"7export", export_main},
    {"2false", false_main},
    {"2fg", fgbg_main},
    {"2getopts", getopts_main},
    {"0hash", hash_main},
    {"0help", help_main},
    {"2jobs", jobs_main},
    {"2kill", killcmd_main},
    {"0let", let_builtin},
    {"4local", local_main},
    {"0pwd", pwd_main},
    {"2read", read_main},
    {"7readonly", export_main},
    {"3return", return_main},
    {"3set", set_main},
    {"3shift", shift_main},
    {"3source", dot_main},
    {"3times", times_main},
    {"3trap", trap_main},
    {"2true", true_main},
    {"0type", type_main},
    {"0ulimit", ulimit_main},
    {"2umask", umask_main},
    {"2unalias", unalias_main},
    {"3unset", unset_main},
    {"2wait", wait_main},
};

// It stands outside the table, so find_builtin cannot return it, and its digit 0 means no flags.
const BuiltinEntry nameless_builtin = {"0", nameless_main};

OptionScan builtin_scan;

const BuiltinEntry* find_builtin(const char* name)
{
    int lo = 0;
    int hi = builtin_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        // Adding 1 skips the flag digit, which takes no part in the order.
        int c = strcmp(name, builtin_table[mid].name + 1);
        if (c == 0)
            return &builtin_table[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

bool is_special_builtin(const char* name)
{
    const BuiltinEntry* b = find_builtin(name);
    return b && (builtin_flags(b) & bf_special);
}

int next_builtin_option(const char* optstring)
{
    OptionScan& s = builtin_scan;
    // Letters still pending from a group such as -vf are used up before the next argument is
    // looked at.
    if (!s.optptr || !*s.optptr) {
        char* a = s.argptr ? *s.argptr : nullptr;
        // The end of the list, an operand or a lone "-" stops the scan without being consumed.
        if (!a || a[0] != '-' || !a[1])
            return 0;
        // The step comes before the "--" test, so builtin_args starts after the "--".
        s.argptr++;
        if (a[1] == '-' && !a[2])
            return 0;
        s.optptr = a + 1;
    }
    int c = static_cast<unsigned char>(*s.optptr++);
    const char* q = optstring;
    while (*q && *q != c)
        q++;
    if (!*q)
        shell_error("illegal option -%c", c);
    if (q[1] == ':') {
        // With "p:", both -phi and -p hi give "hi": the first takes the rest of the word, the
        // second the next argument.
        if (*s.optptr) {
            s.optarg = s.optptr;
        } else {
            if (!*s.argptr)
                shell_error("no arg for -%c option", c);
            s.optarg = *s.argptr++;
        }
        // The word has been used up by the option's argument, so the next call must start on a new
        // one.
        s.optptr = nullptr;
    }
    return c;
}

int describe_command(const char* name, bool verbose, const char* path)
{
    if (reserved_word_lookup(name) >= 0) {
        out_printf(verbose ? "%s is a shell keyword\n" : "%s\n", name);
        return 0;
    }
    if (AliasEntry* a = alias_lookup(name, false)) {
        ScratchScope scope;
        if (verbose)
            out_printf("%s is an alias for %s\n", name, a->value);
        else
            out_printf("alias %s=%s", name, single_quote(a->value));
        return 0;
    }
    const char* pathval = lookup_value("PATH");
    if (!path)
        path = pathval ? pathval : "";
    HashedCommand* e = hash_find(name);
    // This compares pointers on purpose: they are equal just when the caller gave no path and PATH
    // is set, as a remembered location says nothing about another path. It is worked out before
    // locate_command, which may change the entry.
    bool tracked = e && e->kind == ck_external && !e->rehash && path == pathval;
    CommandResult cr;
    locate_command(name, &cr, la_stat_slash, path);
    switch (cr.kind) {
    case ck_function: out_printf(verbose ? "%s is a shell function\n" : "%s\n", name); return 0;
    case ck_builtin:
        if (verbose)
            out_printf("%s is a %sshell builtin\n", name,
                builtin_flags(cr.u.builtin) & bf_special ? "special " : "");
        else
            out_printf("%s\n", name);
        return 0;
    case ck_external: {
        ScratchScope scope;
        const char* full = name;
        // A non-negative index counts path entries from 0, so index 2 takes three path_next steps
        // to build the full name. With a negative index the name itself is the path.
        if (cr.u.index >= 0) {
            const char* p = path;
            char* f = nullptr;
            const char* opt;
            for (int i = 0; p && i <= cr.u.index; i++)
                p = path_next(p, name, &f, &opt);
            if (f)
                full = f;
        }
        if (verbose)
            out_printf("%s is%s %s\n", name, tracked ? " a tracked alias for" : "", full);
        else
            out_printf("%s\n", full);
        return 0;
    }
    default:
        if (verbose)
            out_printf("%s: not found\n", name);
        // The brief form prints nothing for an unknown name, so the caller has just the status to
        // go by.
        return 127;
    }
}
