// Builtins over variables and parameters: export, readonly, unset, local,
// set, shift, getopts, read, alias and unalias, and `.`.
#include "base.h"
#include "builtins.h"
#include "state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Implements builtins that change shell state through shell_vars and the variable, function and
// alias calls. Each entry function returns the command's status, while serious errors leave
// through shell_error, which throws. Those that take options must call next_builtin_option until
// it returns 0 before they take operands from builtin_args. set, shift, getopts and dot share
// shell_vars->params: its owned flag tells whether the strings may be freed, and its optind and
// optoff keep the getopts position from one call to the next.
int compare_names(const void* a, const void* b)
{
    const char* x = *static_cast<char* const*>(a);
    const char* y = *static_cast<char* const*>(b);
    for (;; x++, y++) {
        // Treating '=' as the end keeps values out of the order. As plain characters A1=x would
        // sort before A=y, since '1' is below '='; here the name A ends first and so comes first.
        int cx = *x == '=' ? 0 : static_cast<unsigned char>(*x);
        int cy = *y == '=' ? 0 : static_cast<unsigned char>(*y);
        if (cx != cy || !cx)
            return cx - cy;
    }
}

// Lists variables sorted by name as PREFIX name='value'.
void show_vars(const char* prefix, unsigned on, unsigned off)
{
    ScratchScope scope;
    int n;
    char** v = list_vars(on, off, &n);
    qsort(v, size_t(n), sizeof(char*), compare_names);
    for (int i = 0; i < n; i++) {
        const char* t = v[i];
        const char* eq = strchr(t, '=');
        // The length takes in the '=', so A=b prints "A=" and then the quoted b. An entry without
        // '=' prints as a bare name.
        int len = eq ? int(eq - t) + 1 : int(strlen(t));
        out_printf(
            "%s%s%.*s%s\n", prefix, *prefix ? " " : "", len, t, eq ? single_quote(eq + 1) : "");
    }
}

void print_alias(AliasEntry* a, void*)
{
    ScratchScope scope;
    out_printf("%s=%s\n", a->name, single_quote(a->value));
}

bool is_ifs(char c, const char* ifs)
{
    // strchr also finds the terminating zero of ifs, so without the test on c a zero byte would
    // count as a separator.
    return c && strchr(ifs, c) != nullptr;
}

} // namespace

int export_main(int, char** argv)
{
    // export and readonly share this function, and the first letter of the command name picks the
    // flag.
    unsigned flag = argv[0][0] == 'r' ? vf_readonly : vf_exported;
    bool print = false;
    while (next_builtin_option("p"))
        print = true;
    char** args = builtin_args();
    if (print || !*args) {
        show_vars(argv[0], flag, 0);
        return 0;
    }
    for (; *args; args++) {
        const char* eq = strchr(*args, '=');
        if (eq) {
            assign_var(*args, eq + 1, flag);
        } else if (ShellVar* v = lookup_var(*args)) {
            // A variable that exists keeps its value and just gains the flag.
            v->flags |= flag;
        } else {
            // The null value, unlike "", lets a name carry the flag without being given a value.
            assign_var(*args, nullptr, flag);
        }
    }
    return 0;
}

int unset_main(int, char**)
{
    int which = 0;
    int c;
    while ((c = next_builtin_option("vf")) != 0)
        which = c;
    int st = 0;
    for (char** a = builtin_args(); *a; a++) {
        // 2 stands for "no such variable" and is also the starting value, so with neither -v nor
        // -f a name that is not a variable is tried as a function. A result of 1 makes the status
        // 1 but the remaining names are still handled.
        int r = 2;
        if (which != 'f') {
            r = remove_var(*a);
            if (r == 1)
                st = 1;
        }
        if ((r == 2 || which == 'f') && which != 'v')
            remove_function(*a);
    }
    return st;
}

int local_main(int, char**)
{
    for (char** a = builtin_args(); *a; a++)
        make_local(*a);
    return 0;
}

int set_main(int argc, char** argv)
{
    if (argc == 1) {
        show_vars("", 0, vf_unset);
        return 0;
    }
    // Options and positional parameters change under one hold, so an interrupt cannot land between
    // the two steps.
    hold_interrupts();
    try {
        int n = parse_options(argv + 1, true);
        apply_option_changes();
        char** rest = argv + 1 + n;
        // With no operands left after the options, the current positional parameters stay as they
        // are.
        if (*rest) {
            int k = 0;
            while (rest[k])
                k++;
            set_positional(rest, k);
        }
    } catch (...) {
        // An error thrown by unwind_with has added a hold of its own. This release drops just the
        // one taken above, so the count goes from 2 to 1 and the unwinding stays protected.
        release_interrupts();
        throw;
    }
    release_interrupts();
    return 0;
}

int shift_main(int, char** argv)
{
    PositionalParams& p = shell_vars->params;
    int n = argv[1] ? parse_number(argv[1]) : 1;
    if (n > p.count)
        shell_error("can't shift that many");
    hold_interrupts();
    // Parameters lent by dot_main point into its argv and are not owned, so freeing them here
    // would corrupt memory that belongs to the caller.
    for (int i = 0; i < n; i++)
        if (p.owned)
            free(p.args[i]);
    // The extra element moves the terminating null pointer too: with count 3 and n 1, three
    // pointers move, namely two strings and the null.
    memmove(p.args, p.args + n, sizeof(char*) * size_t(p.count - n + 1));
    p.count -= n;
    // The old getopts position refers to the list before the shift, so scanning starts afresh.
    p.optind = 1;
    p.optoff = -1;
    release_interrupts();
    return 0;
}

int getopts_main(int argc, char** argv)
{
    if (argc < 3)
        shell_error("usage: getopts optstring var [arg]");
    PositionalParams& p = shell_vars->params;
    const char* optstr = argv[1];
    const char* var = argv[2];
    char** args = argc > 3 ? argv + 3 : p.args;
    int nargs = argc > 3 ? argc - 3 : p.count;
    // optind is 1-based and may be nargs + 1 when all arguments are used up. Anything beyond that
    // belongs to a longer list, so the scan restarts.
    if (p.optind > nargs + 1) {
        p.optind = 1;
        p.optoff = -1;
    }
    if (p.optind < 1)
        return 1;
    int ind = p.optind;
    int off = p.optoff;
    const char* cur = nullptr;
    // optind already points past the word being scanned, hence ind - 2. The length check guards
    // against a different or shorter word than the one the offset was saved for.
    if (ind > 1 && off >= 0 && args && size_t(off) <= strlen(args[ind - 2]))
        cur = args[ind - 2] + off;
    char result = '?';
    bool done = false;
    // A failed assignment must not leave a half-finished scan behind, so the position is reset
    // before the unwind.
    auto fail = [&] {
        p.optind = 1;
        p.optoff = -1;
        flush_all();
        unwind_with(unwind_error);
    };
    if (!cur || !*cur) {
        const char* a = ind <= nargs && args ? args[ind - 1] : nullptr;
        // The end of the list, a word without '-' and a lone "-" end the options and are not
        // consumed, so optind still names the first operand.
        if (!a || a[0] != '-' || !a[1]) {
            done = true;
        } else if (a[1] == '-' && !a[2]) {
            // "--" ends the options too, but it is stepped over.
            ind++;
            done = true;
        } else {
            ind++;
            cur = a + 1;
        }
    }
    if (!done) {
        char c = *cur++;
        const char* q = strchr(optstr, c);
        if (!q || c == ':') {
            // A leading ':' in optstr selects silent reporting: the bad letter goes to OPTARG and
            // no message is printed.
            if (optstr[0] == ':') {
                char s[2] = {c, 0};
                if (assign_var_safe("OPTARG", s, 0))
                    fail();
            } else {
                fprintf(stderr, "Illegal option -%c\n", c);
                remove_var("OPTARG");
            }
        } else if (q[1] == ':') {
            // The argument is the rest of the same word if there is one, as in -ofile, and
            // otherwise the next word, which then has to be skipped by ind++.
            if (*cur) {
                if (assign_var_safe("OPTARG", cur, 0))
                    fail();
                result = c;
                cur = nullptr;
            } else if (ind <= nargs && args[ind - 1]) {
                if (assign_var_safe("OPTARG", args[ind - 1], 0))
                    fail();
                ind++;
                result = c;
                cur = nullptr;
            } else if (optstr[0] == ':') {
                char s[2] = {c, 0};
                if (assign_var_safe("OPTARG", s, 0))
                    fail();
                result = ':';
                cur = nullptr;
            } else {
                fprintf(stderr, "No arg for -%c option\n", c);
                remove_var("OPTARG");
                cur = nullptr;
            }
        } else {
            if (assign_var_safe("OPTARG", "", 0))
                fail();
            result = c;
        }
    }
    // For -ab the first call returns a with optind 2 and optoff 2, the offset of b. The second
    // call resumes there, uses up the word and stores -1, so the third call moves to the next
    // word.
    p.optoff = cur && *cur ? int(cur - args[ind - 2]) : -1;
    p.optind = ind;
    char num[16];
    snprintf(num, sizeof num, "%d", ind);
    char s[2] = {done ? '?' : result, 0};
    if (assign_var_safe("OPTIND", num, vf_no_callback) || assign_var_safe(var, s, 0))
        fail();
    return done ? 1 : 0;
}

int read_main(int, char**)
{
    bool raw = false;
    const char* prompt = nullptr;
    int c;
    while ((c = next_builtin_option("p:r")) != 0) {
        if (c == 'r')
            raw = true;
        else
            prompt = builtin_scan.optarg;
    }
    char** names = builtin_args();
    if (!*names)
        shell_error("arg count");
    // The prompt goes to stderr so that captured output stays free of it, and it is left out when
    // input is not a terminal.
    if (prompt && isatty(0)) {
        fputs(prompt, stderr);
        fflush(stderr);
    }
    const char* ifs = lookup_for_builtin("IFS");
    if (!ifs)
        ifs = " \t\n";
    bool skip_leading = ifs[0] == ' ' || ifs[0] == '\t' || ifs[0] == '\n';
    int status = 0;
    bool escaped = false;
    char* p = sb_start();
    char* field = p;
    size_t field_off = 0;
    for (;;) {
        char ch;
        // Reading one byte at a time leaves what follows the newline in the descriptor for the
        // next command that reads it.
        ssize_t r = read(0, &ch, 1);
        if (r < 0 && errno == EINTR) {
            // A signal can interrupt the wait, so interrupts and traps are served before the read
            // is tried again.
            check_interrupt();
            if (shell_jobs->pending_signal)
                run_pending_traps();
            continue;
        }
        if (r != 1) {
            // End of input or an error gives status 1, yet the text gathered so far is still
            // assigned below.
            status = 1;
            break;
        }
        if (ch == 0)
            continue;
        if (escaped) {
            escaped = false;
            if (ch == '\n')
                continue;
            // An escaped character skips the separator test, so it does not split a field.
            p = sb_putc(p, ch);
            continue;
        }
        if (ch == '\\' && !raw) {
            escaped = true;
            continue;
        }
        if (ch == '\n')
            break;
        // sb_putc can move the buffer, so positions are kept as an offset and turned back into
        // pointers from sb_start().
        field = sb_start() + field_off;
        if (p == field && skip_leading && is_ifs(ch, ifs))
            continue;
        // Splitting stops at the last name, which takes the rest of the line: "a b c" read into x
        // and y gives x=a and y="b c".
        if (names[1] && is_ifs(ch, ifs)) {
            p = sb_putc(p, 0);
            char* text = sb_start() + field_off;
            assign_var(*names, text, 0);
            names++;
            p = sb_start() + field_off;
            continue;
        }
        p = sb_putc(p, ch);
    }
    char* text = sb_start() + field_off;
    while (p > text && is_ifs(p[-1], ifs))
        p--;
    p = sb_putc(p, 0);
    text = sb_start() + field_off;
    assign_var(*names, text, 0);
    // Names left over when the line runs out are set to empty, so no old values remain in them.
    while (*++names)
        assign_var(*names, "", 0);
    return status;
}

int alias_main(int, char** argv)
{
    if (!argv[1]) {
        alias_for_each(print_alias, nullptr);
        return 0;
    }
    int st = 0;
    for (char** a = argv + 1; *a; a++) {
        char* eq = strchr(*a + 1, '=');
        if (eq) {
            ScratchScope scope;
            char* name = scratch_strndup(*a, size_t(eq - *a));
            alias_define(name, eq + 1);
        } else if (AliasEntry* e = alias_lookup(*a, false)) {
            print_alias(e, nullptr);
        } else {
            fprintf(stderr, "%s: %s not found\n", "alias", *a);
            st = 1;
        }
    }
    return st;
}

int unalias_main(int, char**)
{
    while (next_builtin_option("a")) {
        // -a clears the whole table and returns at once, so any names given with it are ignored.
        alias_remove_all();
        return 0;
    }
    int st = 0;
    for (char** a = builtin_args(); *a; a++)
        if (alias_remove(*a) != 0) {
            fprintf(stderr, "%s: %s not found\n", "unalias", *a);
            st = 1;
        }
    return st;
}

int dot_main(int argc, char** argv)
{
    // the assignments before `.` were made permanent with it (a special builtin)
    VarState* vs = shell_vars;
    if (argc < 2)
        return 0;
    const char* file = argv[1];
    if (!strchr(file, '/')) {
        const char* path = lookup_value("PATH");
        const char* p = path ? path : "";
        const char* found = nullptr;
        while (p && !found) {
            char* full;
            const char* opt;
            p = path_next(p, file, &full, &opt);
            // Path entries for which path_next reports an option are not searched for script
            // files.
            if (opt)
                continue;
            struct stat st;
            if (stat(full, &st) == 0 && S_ISREG(st.st_mode))
                found = full;
        }
        if (!found)
            shell_error("%s: not found", file);
        file = found;
    }
    PositionalParams saved = vs->params;
    bool with_args = argc > 2;
    if (with_args) {
        // The arguments belong to this command's argv, so they are marked as not owned and shift
        // and free_positional leave the strings alone.
        vs->params.owned = false;
        vs->params.args = argv + 2;
        vs->params.count = argc - 2;
        vs->params.optind = 1;
        vs->params.optoff = -1;
    }
    auto restore = [&] {
        if (with_args) {
            // The file may have installed parameters of its own with set; those are freed before
            // the saved ones return.
            free_positional(vs->params);
            vs->params = saved;
        }
    };
    open_input_file(file, oif_push);
    const char* saved_name = shell_command_name;
    shell_command_name = file;
    try {
        read_eval_loop(false);
    } catch (...) {
        // The command name, input source and parameters are put back on the error path as well,
        // since the catcher further up knows nothing of them.
        shell_command_name = saved_name;
        pop_input();
        restore();
        throw;
    }
    shell_command_name = saved_name;
    pop_input();
    restore();
    return vs->exit_status;
}
