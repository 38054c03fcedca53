// The 14 shell options: letters and long names, the parser of `set` and of
// the command line, the change actions, the number parser and $-.
#include "base.h"
#include "state.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Letter first, then the long name; "vi" has no letter (a blank).
constexpr const char* option_texts[option_count] = {"eerrexit", "fnoglob", "Iignoreeof",
    "iinteractive", "mmonitor", "nnoexec", "sstdin", "xxtrace", "vverbose", "Cnoclobber",
    "aallexport", "bnotify", "unounset", " vi"};

// The name starts at offset 1 of each entry, after the letter. This is the one way to reach "vi",
// whose letter is a blank.
void set_by_name(const char* name, char value)
{
    for (int i = 0; i < option_count; i++)
        if (strcmp(option_texts[i] + 1, name) == 0) {
            shell_vars->options[i] = value;
            return;
        }
    shell_error("illegal option -o %s", name);
}

void set_by_letter(int c, char value)
{
    // The test for a blank keeps an argument such as "- " from matching the blank that stands in
    // for the missing letter of "vi".
    for (int i = 0; i < option_count; i++)
        if (option_texts[i][0] == c && c != ' ') {
            shell_vars->options[i] = value;
            return;
        }
    shell_error("illegal option -%c", c);
}

void list_options()
{
    out_printf("Current option settings\n");
    for (int i = 0; i < option_count; i++)
        out_printf("%-16s%s\n", option_texts[i] + 1, shell_vars->options[i] == 1 ? "on" : "off");
}

} // namespace

const char* option_name(int o)
{
    return option_texts[o] + 1;
}

// Returns the index of the first argument not consumed. For {"-eo", "vi", "x"} the letter e sets
// errexit, o takes "vi" from the next slot, and the result is 2. A "+" in place of "-" clears the
// options instead.
int parse_options(char** argv, bool set_mode, bool* cmd_flag, bool* login)
{
    int i = 0;
    char* a;
    while ((a = argv[i]) != nullptr && (a[0] == '-' || a[0] == '+')) {
        // Stepping past the option word first makes argv[i] the argument that "o" takes as its
        // name.
        i++;
        char value = a[0] == '-' ? 1 : 0;
        if (a[0] == '-' && a[1] == 0) {
            if (set_mode) {
                shell_vars->options[opt_xtrace] = 0;
                shell_vars->options[opt_verbose] = 0;
            }
            break;
        }
        if (a[0] == '-' && a[1] == '-' && a[2] == 0) {
            // "set --" with nothing after it empties the positional parameters; when operands
            // follow, they are left to the caller through the returned index.
            if (set_mode && !argv[i])
                set_positional(argv + i, 0);
            break;
        }
        for (const char* p = a + 1; *p; p++) {
            int c = *p;
            if (c == 'c' && !set_mode) {
                if (cmd_flag)
                    *cmd_flag = true;
            } else if (c == 'o') {
                if (!argv[i]) {
                    list_options();
                } else {
                    set_by_name(argv[i], value);
                    i++;
                }
            } else if (c == 'l' && !set_mode) {
                if (login)
                    *login = true;
            } else if (c == '-' && !set_mode && value && strcmp(p + 1, "login") == 0) {
                if (login)
                    *login = true;
                break;
            } else {
                set_by_letter(c, value);
            }
        }
    }
    return i;
}

void apply_option_changes()
{
    // "vi" can be named in an option list, but it is switched off again here.
    shell_vars->options[opt_vi] = 0;
    interactive_setting_changed();
    set_job_control(shell_opt(opt_monitor));
}

int parse_number(const char* s)
{
    long long v = 0;
    const char* p = s;
    if (!*p)
        shell_error("Illegal number: %s", s);
    // The limit is tested after each digit, so v is at most INT_MAX before the next multiplication
    // and cannot overflow long long. 2147483647 passes and 2147483648 is rejected, as are signs
    // and blanks.
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            shell_error("Illegal number: %s", s);
        v = v * 10 + (*p - '0');
        if (v > INT_MAX)
            shell_error("Illegal number: %s", s);
    }
    return int(v);
}

// Writes the letters from the last table entry to the first, so errexit and xtrace together give
// "xe". The buffer needs 14 bytes: 13 letters and the NUL.
char* option_letters(char* buf)
{
    char* o = buf;
    for (int i = option_count - 1; i >= 0; i--)
        if (shell_vars->options[i] == 1 && option_texts[i][0] != ' ')
            *o++ = option_texts[i][0];
    *o = 0;
    return buf;
}
