// The command text of a tree, as job listings show it.
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "nodes.h"

namespace {

// The text is built in a heap buffer of its own: the job code renders while
// an expansion may be building its word on the scratch stack.
struct Renderer {
    // Null until the first character; render_command hands it to its caller, who frees it.
    char* buf;
    size_t len, cap;

    void put(const char* s)
    {
        while (*s)
            putc(*s++);
    }
    void putc(int c)
    {
        // Capacity goes 64, 128, 256 and so on, so long texts need few reallocations.
        if (len == cap) {
            cap = cap ? cap * 2 : 64;
            buf = static_cast<char*>(shell_realloc(buf, cap));
        }
        buf[len++] = static_cast<char>(c);
    }

    // Turns the marks in a stored word back into shell syntax. quoted follows whether the output
    // is inside double quotes at this point, which decides on added backslashes and on whether a
    // quoted reference needs quotes of its own.
    void word(const char* s)
    {
        // Indexed by the vs_ type, so the order must follow that numbering. A plain reference has
        // no end mark, so its entry supplies the closing brace.
        static constexpr const char* ops[] = {
            "", "}", "-", "+", "?", "=", "%", "%%", "#", "##", ""};
        bool quoted = false;
        // Bit i: the reference at nesting level i opened its own quotes.
        uint64_t own = 0;
        // Counts references that have been opened and still wait for their mark_var_end.
        int level = 0;
        while (char c = *s++) {
            switch (c) {
            case mark_escape:
                // The byte after the mark is literal and must not be taken for a mark. If the text
                // ends here, stop before reading past the terminator.
                c = *s++;
                if (!c)
                    return close(quoted);
                if (quoted && (c == '$' || c == '\'' || c == '"' || c == '\\'))
                    putc('\\');
                putc(c);
                break;
            case mark_var: {
                // The byte after the mark carries the type and the flag bits; the name follows, up
                // to "=".
                int sub = static_cast<unsigned char>(*s++);
                bool opens = (sub & vs_quoted) && !quoted;
                if (opens) {
                    // A quoted reference in unquoted text gets its own quotes.
                    putc('"');
                    quoted = true;
                }
                put((sub & vs_mask) == vs_length ? "${#" : "${");
                while (*s && *s != '=')
                    putc(*s++);
                if (*s == '=')
                    ++s;
                // A type beyond vs_length would index past the table, so it falls back to entry 0,
                // which prints nothing.
                int type = sub & vs_mask;
                if (type > vs_length)
                    type = 0;
                if ((sub & vs_colon) && type >= vs_minus && type <= vs_assign)
                    putc(':');
                else if ((sub & vs_colon) && type == vs_plain)
                    putc(':');
                put(ops[type]);
                // A plain reference is complete here, so its own quotes close at once. Others
                // close at mark_var_end: a quoted x with default a prints "${x:- and sets bit 0 at
                // level 0, then a, then the end mark prints } and, finding bit 0, the last quote.
                if (type == vs_plain) {
                    if (opens) {
                        putc('"');
                        quoted = false;
                    }
                } else {
                    // Shifting a 64-bit value by 64 or more is undefined, so deeper levels are not
                    // recorded.
                    if (level < 64 && opens)
                        own |= uint64_t(1) << level;
                    ++level;
                }
                break;
            }
            case mark_var_end:
                putc('}');
                // An end mark without an open reference still prints its brace but must not take
                // level below zero.
                if (level > 0) {
                    --level;
                    if (level < 64 && (own & (uint64_t(1) << level))) {
                        own &= ~(uint64_t(1) << level);
                        putc('"');
                        quoted = false;
                    }
                }
                break;
            // The commands inside a substitution are not rendered; a fixed placeholder stands for
            // them.
            case mark_cmdsub: put("$(...)"); break;
            case mark_cmdsub_quoted: put("\"$(...)\""); break;
            case mark_arith:
                put("$((");
                // One byte after the mark is skipped as not part of the text, unless it is the
                // terminator.
                if (*s)
                    ++s;
                break;
            case mark_arith_end: put("))"); break;
            case mark_quote:
                quoted = !quoted;
                putc('"');
                break;
            default:
                if (quoted && (c == '$' || c == '\'' || c == '\\'))
                    putc('\\');
                putc(c);
                break;
            }
        }
        // A word that ends inside quotes still gets its closing quote.
        close(quoted);
    }

    void close(bool quoted)
    {
        if (quoted)
            putc('"');
    }

    // Writes each redirection with a leading space and an explicit descriptor, so ">f" on
    // descriptor 1 shows as " 1>f". Here-document bodies are left out.
    void redirs(ShellNode* r)
    {
        // Indexed by kind minus node_to_file, so the order must match the node kinds, with the two
        // duplications after the file kinds.
        static constexpr const char* ops[] = {">", ">|", "<", "<>", ">>", ">&", "<&"};
        for (; r; r = r->redir.next) {
            putc(' ');
            if (r->kind == node_here_literal || r->kind == node_here_expand) {
                put("<<...");
                continue;
            }
            // Works for descriptors 0 to 9, which are one character.
            putc('0' + r->redir.fd);
            put(ops[r->kind - node_to_file]);
            if (r->kind == node_dup_out || r->kind == node_dup_in) {
                // The target word is preferred, so the text shows what was written rather than the
                // number it expanded to. Without a word, -1 prints as "-" and others as a digit.
                if (r->dup.target)
                    word(r->dup.target->word.text);
                else if (r->dup.target_fd < 0)
                    putc('-');
                else
                    putc('0' + r->dup.target_fd);
            } else if (r->file.target) {
                word(r->file.target->word.text);
            }
        }
    }

    void words(ShellNode* w)
    {
        for (bool first = true; w; w = w->word.next, first = false) {
            if (!first)
                putc(' ');
            word(w->word.text);
        }
    }

    // Walks the tree recursively and joins the parts on one line with "; " where a script would
    // have newlines. A null node prints nothing, so optional parts need no test by the caller.
    void tree(ShellNode* n)
    {
        if (!n)
            return;
        switch (n->kind) {
        case node_simple:
            words(n->simple.args);
            redirs(n->simple.redirs);
            break;
        case node_pipeline:
            for (CommandList* m = n->pipeline.members; m; m = m->next) {
                tree(m->tree);
                if (m->next)
                    put(" | ");
            }
            break;
        case node_subshell:
            putc('(');
            tree(n->redirected.command);
            putc(')');
            break;
        // Only the inner command is shown for these two; the node's own redirections are not
        // printed.
        case node_redirected:
        case node_background: tree(n->redirected.command); break;
        case node_and:
        case node_or:
        case node_sequence:
            tree(n->binary.left);
            put(n->kind == node_and ? " && " : n->kind == node_or ? " || " : "; ");
            tree(n->binary.right);
            break;
        case node_not:
            putc('!');
            tree(n->not_.command);
            break;
        case node_if:
            put("if ");
            tree(n->if_.cond);
            put("; then ");
            tree(n->if_.then_part);
            if (n->if_.else_part) {
                put("; else ");
                tree(n->if_.else_part);
            }
            put("; fi");
            break;
        case node_while:
        case node_until:
            put(n->kind == node_while ? "while " : "until ");
            tree(n->binary.left);
            put("; do ");
            tree(n->binary.right);
            put("; done");
            break;
        case node_for:
            put("for ");
            put(n->for_.var);
            put(" in ");
            // A loop without a word list runs over the positional parameters, so they are written
            // out.
            if (n->for_.words)
                words(n->for_.words);
            else
                put("\"$@\"");
            put("; do ");
            tree(n->for_.body);
            put("; done");
            break;
        case node_case:
            put("case ");
            word(n->case_.subject->word.text);
            put(" in ");
            for (ShellNode* i = n->case_.items; i; i = i->case_item.next) {
                word(i->case_item.patterns->word.text);
                put(") ");
                tree(i->case_item.body);
                put(";; ");
            }
            put("esac");
            break;
        // The body is abbreviated to keep the line short.
        case node_function_def:
            put(n->function.name);
            put("() { ... }");
            break;
        default: break;
        }
    }
};

} // namespace

// Returns a heap string that the caller frees; a null tree gives the empty text.
char* render_command(ShellNode* tree)
{
    Renderer r {nullptr, 0, 0};
    try {
        r.tree(tree);
        // The terminator goes through putc too, so the buffer grows for it when it is exactly
        // full.
        r.putc('\0');
    } catch (...) {
        // Renderer has no destructor, so an exception on the way would otherwise leak the buffer.
        free(r.buf);
        throw;
    }
    return r.buf;
}
