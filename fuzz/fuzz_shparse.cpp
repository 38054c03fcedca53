// libFuzzer target for the shell's tokenizer and parser, the command text of
// what parses, word expansion without commands, and the arithmetic.
// Input: one control byte, then the text.  Control bit 0: evaluate the text
// as an arithmetic expression instead; bit 1: expand the words of each
// simple command that has no command substitution (path name expansion is
// off, so no file system is read).  Syntax and expansion errors come back as
// the shell's unwinding; everything of one input lives above one scratch
// mark and is released.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/base.h"
#include "shell/expand.h"
#include "shell/nodes.h"
#include "shell/state.h"
#include "shell/vars.h"

namespace {

void init()
{
    shell_state_init();
    shell_base_init();
    shell_vars->options[opt_noglob] = 1;
    static char argv0[] = "sh";
    shell_vars->shell_name = argv0;
    static char a1[] = "a b", a2[] = "*";
    static char* params[] = {a1, a2, nullptr};
    shell_vars->params.args = params;
    shell_vars->params.count = 2;
    alias_define("ll", "ls -l ");
    alias_define("e", "");
    alias_define("loop", "loop x");
    // Syntax errors are the normal case here: the shell's messages go
    // nowhere, the fuzzer's and the sanitizers' reports still to fd 2.
    if (FILE* null = fopen("/dev/null", "w"))
        stderr = null;
}

bool has_substitution(ShellNode* w)
{
    for (; w; w = w->word.next)
        if (w->word.subs)
            return true;
    return false;
}

void expand_tree(ShellNode* n, int depth)
{
    if (!n || n == end_of_input_tree || depth > 50)
        return;
    switch (n->kind) {
    case node_simple:
        if (!has_substitution(n->simple.args) && !has_substitution(n->simple.assigns)) {
            ArgList l;
            expand_words(n->simple.args, &l, xf_fields | xf_tilde);
            expand_words(n->simple.assigns, &l, xf_assign | xf_tilde);
        }
        break;
    case node_and:
    case node_or:
    case node_sequence:
    case node_while:
    case node_until:
        expand_tree(n->binary.left, depth + 1);
        expand_tree(n->binary.right, depth + 1);
        break;
    case node_not: expand_tree(n->not_.command, depth + 1); break;
    case node_redirected:
    case node_background:
    case node_subshell: expand_tree(n->redirected.command, depth + 1); break;
    default: break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        init();
        ready = true;
    }
    if (size < 1 || size > 65536)
        return 0;
    int control = data[0];
    // NUL bytes end a string source; file input deletes them.
    char* text = static_cast<char*>(malloc(size));
    size_t n = 0;
    for (size_t i = 1; i < size; ++i)
        if (data[i])
            text[n++] = static_cast<char>(data[i]);
    text[n] = '\0';
    ScratchMark mark;
    scratch_set_mark(&mark);
    try {
        if (control & 1) {
            arith_t v;
            arith_evaluate(text, &v);
        } else {
            push_input_string(text);
            for (int lines = 0; lines < 1000; ++lines) {
                ShellNode* t = parse_command_line(0);
                if (t == end_of_input_tree)
                    break;
                if (t) {
                    free(render_command(t));
                    if (control & 2)
                        expand_tree(t, 0);
                }
            }
        }
    } catch (const ShellUnwind&) {
    }
    // Here-documents still pending refer to this input's scratch memory.
    parser_reset();
    interrupt_hold = 0;
    pop_all_inputs();
    scratch_release_mark(&mark);
    free(text);
    return 0;
}
