// The token scanner and the word reader: quoting, parameter references,
// command and arithmetic substitution and here-document bodies, encoded
// with the mark bytes for the expander.
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "parser_state.h"

// Turns input characters into tokens and encodes words for the expander. scan_token recognises
// most operators itself and passes the rest to read_word, which looks up each character in the
// table of the current syntax and appends plain or marked bytes to the string builder. read_dollar
// and read_command_substitution handle the nested constructs, the latter by calling the parser
// again. end_word leaves the text and its substitutions, or a redirection node, in shell_parser,
// where the next word or redirection overwrites them. Here-document bodies pass through read_word
// too.
ParserState shell_parser;

namespace {

enum Syntax : unsigned char { syn_normal, syn_dquote, syn_squote, syn_arith };

enum CharClass : unsigned char {
    c_ord,
    c_newline,
    c_oper,
    c_escaped,
    c_dquote,
    c_squote,
    c_closeq,
    c_backslash,
    c_dollar,
    c_backquote,
    c_rbrace,
    c_lparen,
    c_rparen,
    c_ignore,
    c_end,
};

constexpr int class_slots = 258; // bytes, end_of_input, end_of_alias

struct ClassTable {
    unsigned char c[4][class_slots];
};

constexpr ClassTable make_classes()
{
    ClassTable t {};
    for (int s = 0; s < 4; ++s) {
        for (int i = 0; i < class_slots; ++i)
            t.c[s][i] = c_ord;
        t.c[s][int('\n')] = c_newline;
        for (int i = 0x81; i <= 0x88; ++i)
            t.c[s][i] = c_escaped;
        t.c[s][end_of_input] = c_end;
        // The end of an alias value ends a bare word, but has no meaning inside quotes or
        // arithmetic.
        t.c[s][end_of_alias] = s == syn_normal ? c_oper : c_ignore;
    }
    for (const char* q = " \t&;<>|()"; *q; ++q)
        t.c[syn_normal][static_cast<unsigned char>(*q)] = c_oper;
    t.c[syn_arith][int('(')] = c_lparen;
    t.c[syn_arith][int(')')] = c_rparen;
    // Inside quotes these characters are marked as escaped, so that the expander does not take a
    // quoted * for a pattern.
    for (const char* q = "!*-/:=?[]~"; *q; ++q) {
        t.c[syn_dquote][static_cast<unsigned char>(*q)] = c_escaped;
        t.c[syn_squote][static_cast<unsigned char>(*q)] = c_escaped;
    }
    t.c[syn_normal][int('"')] = c_dquote;
    t.c[syn_dquote][int('"')] = c_closeq;
    t.c[syn_normal][int('\'')] = c_squote;
    t.c[syn_squote][int('\'')] = c_closeq;
    t.c[syn_normal][int('\\')] = c_backslash;
    t.c[syn_dquote][int('\\')] = c_backslash;
    // A backslash escapes nothing in single quotes. It is kept, with a mark.
    t.c[syn_squote][int('\\')] = c_escaped;
    t.c[syn_arith][int('\\')] = c_backslash;
    for (int s = syn_normal; s <= syn_arith; ++s) {
        if (s == syn_squote)
            continue;
        t.c[s][int('$')] = c_dollar;
        t.c[s][int('`')] = c_backquote;
        t.c[s][int('}')] = c_rbrace;
    }
    return t;
}

constexpr ClassTable classes = make_classes();

inline bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}
// Unlike isalpha, this does not depend on the locale, and it accepts values above 255, for which
// it is false.
inline bool is_name_start(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_name_char(int c)
{
    return is_name_start(c) || is_digit(c);
}

constexpr int max_nesting = 1000;

struct Word {
    // Next free byte in the string builder. The builder may move when it grows, so the pointer
    // returned by an sb_ function must replace this one.
    char* p;
    int syntax;
    bool dq; // the double-quote flag
    bool quoted; // the quoted flag
    int varnest;
    // Counts the open ${ forms that began inside double quotes or arithmetic. While it is above 0,
    // a closing quote does not end the quoted state.
    int dqvarnest;
    int arinest;
    // Plain parentheses open inside arithmetic, counted so that their closing ones are not taken
    // for the final pair.
    int parenlevel;
    int prevsyntax;
    bool heredoc;
    CommandList* subs;
    // Address of the last link, so that appending keeps the substitutions in the order of their
    // marks.
    CommandList** subs_tail;
};

// Newlines inside an alias value are not lines of the source.
void advance_line()
{
    InputSource* s = shell_input.current;
    if (!(s->strings && s->strings->alias))
        ++s->line;
}

void prompt_continuation()
{
    // This is for line ends inside a token, where more input is needed at once. At other line ends
    // prompt_due asks for the prompt to be chosen later.
    if (shell_parser.prompts_wanted)
        choose_prompt(2);
}

// Here-document end check at the start of a body line.
int check_end(int c, const char* delim, bool strip_tabs)
{
    // The result is end_of_input when the line is the delimiter, else the line's first character.
    // With the delimiter EOF, c is 'E' and the loop reads "OF\n", which is the two remaining
    // letters plus the newline, so the body ends. For "EOx\n" the bytes "Ox\n" are pushed back and
    // 'E' is returned.
    if (c == end_of_alias)
        c = read_char();
    if (strip_tabs)
        while (c == '\t')
            c = read_char();
    if (c != static_cast<unsigned char>(delim[0]))
        return c;
    char buf[80];
    int n = 0;
    while (n < 79) {
        int d = read_char();
        if (d == end_of_input || d == end_of_alias)
            break;
        buf[n++] = static_cast<char>(d);
        if (d == '\n')
            break;
    }
    const char* rest = delim + 1;
    size_t rl = strlen(rest);
    if (static_cast<size_t>(n) == rl + 1 && buf[n - 1] == '\n' && memcmp(buf, rest, rl) == 0) {
        advance_line();
        if (shell_parser.prompts_wanted)
            shell_parser.prompt_due = true;
        return end_of_input;
    }
    if (n > 0) {
        char* copy = static_cast<char*>(shell_malloc(static_cast<size_t>(n) + 1));
        memcpy(copy, buf, static_cast<size_t>(n));
        copy[n] = '\0';
        // The copy is pushed without an alias, so that newlines in it are counted when it is read
        // again. pop_string frees it.
        push_string(copy, n, nullptr);
        shell_input.current->strings->free_text = true;
    }
    return c;
}

// A command substitution, new style ($( already read) or old style (the
// opening backquote read).  The word built so far is committed, the
// substitution parsed above it, and the word copied back to the builder.
void read_command_substitution(Word& w, bool old_style)
{
    // The nested parse uses the same string builder, so the word so far is set aside in scratch
    // memory and copied back afterwards.
    char* start = sb_start();
    size_t len = static_cast<size_t>(w.p - start);
    char* saved = sb_commit(w.p);
    bool saved_backquote = shell_parser.in_backquote;
    DepthGuard guard;
    // The substitution's entry is made first so that the order of the list
    // follows the markers.
    auto* cl = static_cast<CommandList*>(scratch_alloc(sizeof(CommandList)));
    cl->next = nullptr;
    cl->tree = nullptr;
    if (old_style) {
        char* q = sb_start();
        // Old style text is first read up to its closing backquote, with one level of backslashes
        // taken off, and is then parsed as a source of its own. Thus \` becomes a backquote that
        // can open an inner substitution, while \a stays as it is. In double quotes \" loses its
        // backslash too.
        for (;;) {
            int c = read_char();
            if (c == '`')
                break;
            if (c == '\\') {
                c = read_char();
                if (c == '\n') {
                    advance_line();
                    prompt_continuation();
                    continue;
                }
                if (c == end_of_input || c == end_of_alias) {
                    shell_parser.token_line = current_line();
                    syntax_error("EOF in backquote substitution");
                }
                if (c != '$' && c != '`' && c != '\\' && !(w.dq && c == '"'))
                    q = sb_putc(q, '\\');
                q = sb_putc(q, c);
                continue;
            }
            if (c == end_of_input || c == end_of_alias) {
                shell_parser.token_line = current_line();
                syntax_error("EOF in backquote substitution");
            }
            if (c == '\n') {
                advance_line();
                if (shell_parser.prompts_wanted)
                    shell_parser.prompt_due = true;
            }
            q = sb_putc(q, c);
        }
        q = sb_putc(q, '\0');
        char* text = sb_commit(q);
        push_input_string(text);
    }
    *w.subs_tail = cl;
    w.subs_tail = &cl->next;
    bool saved_prompts = shell_parser.prompts_wanted;
    shell_parser.in_backquote = old_style;
    // The whole text has been read already, so no further line of it needs a prompt.
    if (old_style)
        shell_parser.prompts_wanted = false;
    try {
        ShellNode* tree = parse_list(2);
        if (old_style) {
            shell_parser.prompts_wanted = saved_prompts;
        } else {
            shell_parser.check = 0;
            if (scan_token() != t_rparen)
                unexpected_token(t_rparen);
        }
        cl->tree = tree;
        if (old_style) {
            // A token given back while parsing this text belongs to the popped source. It must not
            // reach the outer parser as its next token.
            pop_input();
            shell_parser.pushback = false;
        }
    } catch (const ShellUnwind&) {
        shell_parser.in_backquote = saved_backquote;
        shell_parser.prompts_wanted = saved_prompts;
        throw;
    }
    shell_parser.in_backquote = saved_backquote;
    char* p = sb_room(sb_start(), len + 2);
    memcpy(p, saved, len);
    p += len;
    *p++ = (w.dq || w.arinest > 0) ? mark_cmdsub_quoted : mark_cmdsub;
    w.p = p;
}

void read_dollar(Word& w)
{
    int c = read_char();
    if (c == '(') {
        int c2 = read_char();
        if (c2 == '(') {
            // Only the outermost $(( gets a mark. A nested one becomes a plain parenthesis, since
            // it is part of the same expression.
            if (++w.arinest == 1) {
                w.prevsyntax = w.syntax;
                w.syntax = syn_arith;
                w.p = sb_room(w.p, 2);
                *w.p++ = mark_arith;
                *w.p++ = w.dq ? '"' : ' ';
            } else {
                w.p = sb_putc(w.p, '(');
            }
            return;
        }
        unread_char();
        read_command_substitution(w, false);
        return;
    }
    bool special1 =
        c == '!' || c == '#' || c == '$' || c == '*' || c == '-' || c == '?' || c == '@';
    // A $ before anything else is an ordinary character, as in "a$ b". So is one at the end of
    // input, where c is above 255.
    if (c >= 256 || !(c == '{' || is_name_start(c) || is_digit(c) || special1)) {
        w.p = sb_putc(w.p, '$');
        unread_char();
        return;
    }
    w.p = sb_room(w.p, 2);
    *w.p++ = mark_var;
    // An offset is kept because the builder may move while the name is added. The operator is
    // known only after the name and is filled in below.
    size_t subtype_at = static_cast<size_t>(w.p - sb_start());
    *w.p++ = 0;
    int subtype = vs_plain;
    if (c == '{') {
        c = read_char();
        subtype = 0;
        if (c == '#') {
            c = read_char();
            // ${#} is the parameter # itself, and ${#x} is the length of x.
            if (c == '}') {
                c = '#';
                subtype = vs_plain;
            } else {
                subtype = vs_length;
            }
        }
    }
    if (c < 256 && is_name_start(c)) {
        do {
            w.p = sb_putc(w.p, c);
            c = read_char();
        } while (c < 256 && is_name_char(c));
    } else if (c < 256 && is_digit(c)) {
        do {
            w.p = sb_putc(w.p, c);
            c = read_char();
        } while (c < 256 && is_digit(c));
    } else if (c == '!' || c == '#' || c == '$' || c == '*' || c == '-' || c == '?' || c == '@') {
        w.p = sb_putc(w.p, c);
        c = read_char();
    } else {
        syntax_error("Bad substitution");
    }
    // An = ends the name. ${x:-y} is thus stored as mark_var, vs_minus with vs_colon, "x=", and
    // then "y" and mark_var_end from read_word, while $x stops after "x=".
    w.p = sb_putc(w.p, '=');
    if (subtype == 0) {
        if (c == end_of_input || c == end_of_alias) {
            shell_parser.token_line = current_line();
            syntax_error("Missing '}'");
        }
        int flags = 0;
        if (c == ':') {
            flags = vs_colon;
            c = read_char();
            if (c != '}' && c != '-' && c != '+' && c != '?' && c != '=')
                syntax_error("Bad substitution");
        }
        switch (c) {
        case '}': subtype = vs_plain; break;
        case '-': subtype = vs_minus; break;
        case '+': subtype = vs_plus; break;
        case '?': subtype = vs_question; break;
        case '=': subtype = vs_assign; break;
        case '%':
            subtype = vs_trim_r;
            if (read_char() == '%')
                subtype = vs_trim_r_max;
            else
                unread_char();
            break;
        case '#':
            subtype = vs_trim_l;
            if (read_char() == '#')
                subtype = vs_trim_l_max;
            else
                unread_char();
            break;
        default: syntax_error("Bad substitution");
        }
        subtype |= flags;
    } else {
        unread_char();
    }
    bool inq = w.dq || w.arinest > 0;
    if (inq)
        subtype |= vs_quoted;
    sb_start()[subtype_at] = static_cast<char>(subtype);
    // The plain form is complete here, but the others leave read_word to find the closing brace.
    // ${#x} counts as one of these, because its brace was given back above.
    if ((subtype & vs_mask) != vs_plain) {
        if (++w.varnest > max_nesting)
            syntax_error("nesting too deep");
        if (inq)
            ++w.dqvarnest;
    }
}

// Ends the word: the checks, then a word or a redirection token.
int end_word(Word& w, int c)
{
    if (w.syntax == syn_arith)
        syntax_error("Missing '))'");
    // In a here-document the end of the body also ends its quoting syntax, and inside backquotes
    // an open quote is let pass.
    if (w.syntax != syn_normal && !shell_parser.in_backquote && !w.heredoc)
        syntax_error("Unterminated quoted string");
    if (w.varnest != 0) {
        shell_parser.token_line = current_line();
        syntax_error("Missing '}'");
    }
    char* start = sb_start();
    size_t len = static_cast<size_t>(w.p - start);
    // A single unquoted digit right before < or > is a descriptor, so 2>f redirects 2. In 12>f the
    // word 12 is returned first, and > is then read on its own.
    if (!w.heredoc && (c == '>' || c == '<') && !w.quoted &&
        (len == 0 || (len == 1 && is_digit(static_cast<unsigned char>(start[0]))))) {
        int fd = len ? start[0] - '0' : -1;
        int kind;
        if (c == '>') {
            int d = read_char();
            if (d == '>')
                kind = node_append;
            else if (d == '|')
                kind = node_clobber;
            else if (d == '&')
                kind = node_dup_out;
            else {
                kind = node_to_file;
                unread_char();
            }
            if (fd < 0)
                fd = 1;
        } else {
            int d = read_char();
            if (d == '<')
                kind = node_here_literal;
            else if (d == '>')
                kind = node_read_write;
            else if (d == '&')
                kind = node_dup_in;
            else {
                kind = node_from_file;
                unread_char();
            }
            if (fd < 0)
                fd = 0;
        }
        auto* n = static_cast<ShellNode*>(scratch_alloc(node_size(kind)));
        memset(n, 0, node_size(kind));
        n->kind = kind;
        n->redir.fd = fd;
        if (kind == node_dup_out || kind == node_dup_in)
            n->dup.target_fd = -2;
        // Only the operator has been read so far. The delimiter is still unset, and the entry
        // keeps the node's address so that read_heredoc_bodies can attach the body later.
        if (kind == node_here_literal) {
            auto* h = static_cast<HereDocPending*>(scratch_alloc(sizeof(HereDocPending)));
            h->next = nullptr;
            h->node = &n->here;
            h->delim = nullptr;
            h->strip_tabs = false;
            if (read_char() == '-')
                h->strip_tabs = true;
            else
                unread_char();
            shell_parser.heredoc = h;
        }
        shell_parser.redir = n;
        return t_redir;
    }
    // The character that ended the word starts the next token. For a here-document, check_end has
    // already used up the delimiter line.
    if (!w.heredoc)
        unread_char();
    w.p = sb_putc(w.p, '\0');
    shell_parser.word_text = sb_commit(w.p);
    shell_parser.word_subs = w.subs;
    shell_parser.quoted = w.quoted;
    return t_word;
}

// Reads a word starting with c.  delim is the here-document delimiter or
// nullptr.
int read_word(int c, int syntax, const char* delim, bool strip_tabs)
{
    Word w {};
    w.p = sb_start();
    w.syntax = syntax;
    w.dq = syntax == syn_dquote;
    w.heredoc = delim != nullptr;
    w.subs = nullptr;
    w.subs_tail = &w.subs;
    // The first line may already be the delimiter, which gives an empty body.
    if (delim)
        c = check_end(c, delim, strip_tabs);
    // Cases that leave with break have used up c, and the next character is read at the bottom.
    // Those that continue have read it already.
    for (;;) {
        switch (classes.c[w.syntax][c]) {
        case c_ord: {
            // A run of ordinary characters, taken from the line at once.
            const unsigned char* cls = classes.c[w.syntax];
            w.p = sb_putc(w.p, c);
            InputSource* s = shell_input.current;
            // A given-back character comes before s->next, so the line may be taken directly only
            // when there is none.
            if (!shell_input.unread) {
                auto* q = reinterpret_cast<const unsigned char*>(s->next);
                int n = 0;
                while (n < s->left && cls[q[n]] == c_ord)
                    ++n;
                if (n) {
                    w.p = sb_put(w.p, s->next, static_cast<size_t>(n));
                    s->next += n;
                    s->left -= n;
                }
            }
            c = read_char();
            continue;
        }
        case c_newline:
            if (w.syntax == syn_normal)
                return end_word(w, c);
            w.p = sb_putc(w.p, c);
            advance_line();
            prompt_continuation();
            c = read_char();
            if (delim)
                c = check_end(c, delim, strip_tabs);
            continue;
        case c_escaped:
            if (w.heredoc && !w.dq) {
                w.p = sb_putc(w.p, c);
            } else {
                w.p = sb_room(w.p, 2);
                *w.p++ = mark_escape;
                *w.p++ = static_cast<char>(c);
            }
            break;
        case c_backslash: {
            // A backslash at the end of an alias value applies to the character after the alias.
            int d = read_char_skip_alias();
            if (d == end_of_input) {
                w.p = sb_room(w.p, 2);
                *w.p++ = mark_escape;
                *w.p++ = '\\';
                unread_char();
                break;
            }
            if (d == '\n') {
                prompt_continuation();
                break;
            }
            w.p = sb_room(w.p, 5);
            // In double quotes a backslash is removed only before another backslash, a backquote,
            // $ or a double quote, so "\a" keeps both characters. In a here-document \" keeps its
            // backslash as well.
            if (w.dq && d != '\\' && d != '`' && d != '$' && (d != '"' || w.heredoc)) {
                *w.p++ = mark_escape;
                *w.p++ = '\\';
            }
            // Outside double quotes every escaped character is marked, so
            // that the expander never splits or matches it.
            if (!w.dq || classes.c[syn_squote][d] == c_escaped)
                *w.p++ = mark_escape;
            *w.p++ = static_cast<char>(d);
            w.quoted = true;
            break;
        }
        case c_squote:
            w.syntax = syn_squote;
            if (!w.heredoc)
                w.p = sb_putc(w.p, mark_quote);
            break;
        case c_dquote:
            w.syntax = syn_dquote;
            w.dq = true;
            if (!w.heredoc)
                w.p = sb_putc(w.p, mark_quote);
            break;
        case c_closeq:
            // Quotes in the body of a here-document are plain text unless they stand inside ${ }
            // or arithmetic.
            if (w.heredoc && w.varnest == 0 && w.arinest == 0) {
                w.p = sb_putc(w.p, c);
                break;
            }
            w.quoted = true;
            // The inner quotes of "${x-"a b"}" meet a dqvarnest of 1, so the text stays in
            // double-quote syntax until the brace is closed.
            if (w.dqvarnest == 0) {
                w.syntax = syn_normal;
                w.dq = false;
            }
            if (!w.heredoc)
                w.p = sb_putc(w.p, mark_quote);
            break;
        case c_dollar: read_dollar(w); break;
        case c_rbrace:
            if (w.varnest > 0) {
                --w.varnest;
                if (w.dqvarnest > 0)
                    --w.dqvarnest;
                w.p = sb_putc(w.p, mark_var_end);
            } else {
                w.p = sb_putc(w.p, '}');
            }
            break;
        case c_lparen:
            ++w.parenlevel;
            w.p = sb_putc(w.p, c);
            break;
        case c_rparen:
            if (w.parenlevel > 0) {
                --w.parenlevel;
                w.p = sb_putc(w.p, c);
                break;
            }
            // In $((1+(2))) the first ) lowers parenlevel from 1 to 0, and the next two end the
            // arithmetic. A single ) with no partner is kept as text.
            if (read_char() == ')') {
                if (--w.arinest == 0) {
                    w.p = sb_putc(w.p, mark_arith_end);
                    w.syntax = w.prevsyntax;
                    w.dq = w.syntax == syn_dquote;
                } else {
                    w.p = sb_putc(w.p, ')');
                }
            } else {
                unread_char();
                w.p = sb_putc(w.p, ')');
            }
            break;
        case c_backquote: read_command_substitution(w, true); break;
        case c_oper:
            // Inside ${x-a b} the blank belongs to the word, so these characters end it only when
            // no brace is open.
            if (w.varnest == 0)
                return end_word(w, c);
            if (c != end_of_alias)
                w.p = sb_putc(w.p, c);
            break;
        case c_ignore: break;
        case c_end: return end_word(w, c);
        }
        c = read_char();
    }
}

} // namespace

DepthGuard::DepthGuard()
{
    // The guard for level 1001 stops with an error, before deep recursion can exhaust the stack.
    if (++shell_parser.depth > max_nesting) {
        shell_parser.depth = 0;
        syntax_error("nesting too deep");
    }
}

void syntax_error(const char* text)
{
    shell_error("syntax error: %s", text);
}

int scan_token()
{
    ParserState& ps = shell_parser;
    // The details of the token, such as word_text, still stand in shell_parser, so only its number
    // has to be returned again.
    if (ps.pushback) {
        ps.pushback = false;
        return ps.last_token;
    }
    if (ps.prompt_due)
        choose_prompt(2);
    ps.token_line = current_line();
    int t;
    for (;;) {
        // Blanks in the current line are skipped at once.
        InputSource* s = shell_input.current;
        if (!shell_input.unread)
            while (s->left > 0 && (*s->next == ' ' || *s->next == '\t')) {
                ++s->next;
                --s->left;
            }
        int c = read_char();
        switch (c) {
        case ' ':
        case '\t':
        case end_of_alias: continue;
        case '#':
            do
                c = read_char();
            while (c != '\n' && c != end_of_input);
            // The newline is given back, because it is a token of its own.
            unread_char();
            continue;
        case '\\': {
            int d = read_char();
            if (d == '\n') {
                advance_line();
                ps.token_line = current_line();
                prompt_continuation();
                continue;
            }
            unread_char();
            // read_word starts at the backslash and reads the escaped character itself, so that
            // character is given back first.
            t = read_word('\\', syn_normal, nullptr, false);
            break;
        }
        case '\n':
            advance_line();
            if (ps.prompts_wanted)
                ps.prompt_due = true;
            t = t_newline;
            break;
        case end_of_input: t = t_eof; break;
        case '(': t = t_lparen; break;
        case ')': t = t_rparen; break;
        case '&':
            if (read_char() == '&') {
                t = t_and;
            } else {
                unread_char();
                t = t_background;
            }
            break;
        case '|':
            if (read_char() == '|') {
                t = t_or;
            } else {
                unread_char();
                t = t_pipe;
            }
            break;
        case ';':
            if (read_char() == ';') {
                t = t_endcase;
            } else {
                unread_char();
                t = t_semi;
            }
            break;
        default: t = read_word(c, syn_normal, nullptr, false); break;
        }
        break;
    }
    return ps.last_token = t;
}

void read_heredoc_bodies()
{
    ParserState& ps = shell_parser;
    HereDocPending* h = ps.heredoc_list;
    // The list is detached first, so that an error while reading a body does not leave old entries
    // for the next command.
    ps.heredoc_list = nullptr;
    for (; h; h = h->next) {
        if (ps.prompt_due)
            choose_prompt(2);
        int syntax = h->node->kind == node_here_literal ? syn_squote : syn_dquote;
        // The call stops at this entry's own delimiter line and leaves its result in word_text and
        // word_subs, which must be copied before the next body is read.
        read_word(read_char(), syntax, h->delim, h->strip_tabs);
        auto* doc = static_cast<ShellNode*>(scratch_alloc(sizeof(NodeWord)));
        doc->word.kind = node_word;
        doc->word.next = nullptr;
        doc->word.text = ps.word_text;
        doc->word.subs = ps.word_subs;
        h->node->doc = doc;
    }
}
