// The grammar: lists, and-or lists, pipelines, compound and simple commands,
// redirection targets, reserved words and alias substitution.
#include <cstring>

#include "base.h"
#include "expand.h"
#include "parser_state.h"

// Builds command trees from the scanner's tokens by recursive descent: lists hold and-or lists,
// those hold pipelines, those hold commands, and compound commands call the list parser again. The
// levels share shell_parser: one that reads a token too many sets pushback, and the next read gets
// that token again. The check bits select newline skipping, reserved words and aliases for one
// read; read_token clears them on return, so they must be set again before a read that needs them.
// Here-documents are queued with their redirection and get their bodies when the newline is
// reached.
ShellNode end_of_input_node;

namespace {

// Token names; the first byte says whether the token ends a list.
constexpr const char* token_names[t_count] = {
    "\1end of file",
    "\0newline",
    "\0redirection",
    "\0word",
    "\0;",
    "\0&",
    "\0&&",
    "\0||",
    "\0|",
    "\0(",
    "\1)",
    "\1;;",
    "\1`",
    "\0!",
    "\0case",
    "\1do",
    "\1done",
    "\1elif",
    "\1else",
    "\1esac",
    "\1fi",
    "\0for",
    "\0if",
    "\0in",
    "\1then",
    "\0until",
    "\0while",
    "\0{",
    "\1}",
};

// Makes the next character read yield the end of input again. parse_command_line drops the
// pushed-back token, so without this the call after the last command would not see the end.
void unread_end_of_input()
{
    shell_input.last_char = end_of_input;
    shell_input.unread = true;
}

inline bool ends_list(int t)
{
    return token_names[t][0] == 1;
}
inline const char* token_name(int t)
{
    return token_names[t] + 1;
}

// The memory is zeroed, so list links, optional parts and the background flag start as nullptr or
// false, and the parsing code sets just what it found. Only sizeof(T) bytes exist behind the
// pointer, never a whole ShellNode.
template<class T>
T* new_node(int kind)
{
    auto* n = static_cast<T*>(scratch_alloc(sizeof(T)));
    memset(static_cast<void*>(n), 0, sizeof(T));
    n->kind = kind;
    return n;
}

inline ShellNode* as_node(void* p)
{
    return static_cast<ShellNode*>(p);
}

// Takes the text and substitutions of the latest word from the shared parser state, so it has to
// run before another token is read.
ShellNode* make_word()
{
    auto* w = new_node<NodeWord>(node_word);
    w->text = shell_parser.word_text;
    w->subs = shell_parser.word_subs;
    return as_node(w);
}

// Reads a token for the grammar: newlines skipped, reserved words and aliases.
int read_token()
{
    ParserState& ps = shell_parser;
    for (;;) {
        int t = scan_token();
        if (ps.check & kw_skip_newlines) {
            while (t == t_newline) {
                // Bodies start on the line right after the newline. In "cat <<A |" they must be
                // taken before the scan goes on to the command after the pipe, or they would be
                // parsed as commands.
                read_heredoc_bodies();
                t = scan_token();
            }
        }
        // Quoting any part of a word makes it an ordinary word, neither reserved nor an alias.
        if (t == t_word && !ps.quoted) {
            if (ps.check & kw_check_keyword) {
                int k = reserved_word_lookup(ps.word_text);
                if (k >= 0) {
                    // last_token is changed too, because callers test it after the read and
                    // unexpected_token builds its message from it.
                    t = ps.last_token = k;
                    ps.check = 0;
                    return t;
                }
            }
            if (ps.check & kw_check_alias) {
                if (AliasEntry* a = alias_lookup(ps.word_text, true)) {
                    if (a->value[0])
                        push_string(a->value, static_cast<int>(strlen(a->value)), a);
                    // Scans again with the check bits still set, so the first word of the alias
                    // text can itself be a reserved word or another alias. An empty alias just
                    // vanishes and the token after it is read.
                    continue;
                }
            }
        }
        ps.check = 0;
        return t;
    }
}

// Reserved words and aliases are settled during the peek, using the check bits set before it. The
// bits are used up by then, but the read that follows still gets the reserved word's token.
int peek_token()
{
    int t = read_token();
    shell_parser.pushback = true;
    return t;
}

void require(int t)
{
    if (read_token() != t)
        unexpected_token(t);
}

ShellNode* parse_command();

// A "!" covers the whole pipeline: "! a | b" becomes a node_not above the pipeline of a and b. A
// single command is returned as it is, so a pipeline node has at least two members.
ShellNode* parse_pipeline()
{
    bool negate = false;
    if (read_token() == t_not) {
        negate = true;
        // Reading "!" cleared the bits, so they are set again for the command's first word.
        // Newlines are not skipped here, unlike after "|".
        shell_parser.check = kw_check_keyword | kw_check_alias;
    } else {
        shell_parser.pushback = true;
    }
    ShellNode* n = parse_command();
    if (read_token() == t_pipe) {
        auto* p = new_node<NodePipeline>(node_pipeline);
        auto* first = static_cast<CommandList*>(scratch_alloc(sizeof(CommandList)));
        first->tree = n;
        first->next = nullptr;
        p->members = first;
        CommandList* last = first;
        do {
            shell_parser.check = kw_all;
            auto* cl = static_cast<CommandList*>(scratch_alloc(sizeof(CommandList)));
            cl->tree = parse_command();
            cl->next = nullptr;
            last->next = cl;
            last = cl;
        } while (read_token() == t_pipe);
        n = as_node(p);
    }
    shell_parser.pushback = true;
    if (negate) {
        auto* nn = new_node<NodeNot>(node_not);
        nn->command = n;
        n = as_node(nn);
    }
    return n;
}

// "&&" and "||" have equal rank and group to the left: "a && b || c" becomes an or node whose left
// side is the and node of a and b.
ShellNode* parse_and_or()
{
    ShellNode* n = parse_pipeline();
    for (;;) {
        int t = read_token();
        if (t != t_and && t != t_or) {
            shell_parser.pushback = true;
            return n;
        }
        shell_parser.check = kw_all;
        ShellNode* right = parse_pipeline();
        auto* b = new_node<NodeBinary>(t == t_and ? node_and : node_or);
        b->left = n;
        b->right = right;
        n = as_node(b);
    }
}

// The target of the redirection just read.
void parse_redirection_target()
{
    ParserState& ps = shell_parser;
    ShellNode* r = ps.redir;
    if (read_token() != t_word)
        unexpected_token(-1);
    // A here-document arrives as the literal kind and is changed to the expanding kind when no
    // part of its delimiter was quoted.
    if (r->kind == node_here_literal) {
        HereDocPending* h = ps.heredoc;
        if (!ps.quoted)
            r->kind = node_here_expand;
        // The range from mark_var to mark_arith_end covers the substitution marks, so "<<$x" is
        // refused. The escape and quote marks lie outside it, which lets "<<'A'" through.
        for (const char* q = ps.word_text; *q; ++q)
            if (*q >= mark_var && *q <= mark_arith_end)
                syntax_error("Illegal eof marker for << redirection");
        char* delim = remove_quotes(ps.word_text, 0);
        size_t len = strlen(delim);
        if (len == 0 || len > 79)
            syntax_error("Illegal eof marker for << redirection");
        h->delim = delim;
        // Appending at the tail keeps the order of the command line: for "cat <<A <<B" the entry
        // for A comes before the one for B.
        HereDocPending** pp = &ps.heredoc_list;
        while (*pp)
            pp = &(*pp)->next;
        *pp = h;
        ps.heredoc = nullptr;
    } else if (r->kind == node_dup_out || r->kind == node_dup_in) {
        const char* t = ps.word_text;
        // Only a single digit is resolved here: ">&2" gives 2 and ">&-" gives -1. Anything else,
        // such as ">&10" or ">&$n", is kept as a word in target.
        if (t[0] >= '0' && t[0] <= '9' && t[1] == '\0')
            r->dup.target_fd = t[0] - '0';
        else if (t[0] == '-' && t[1] == '\0')
            r->dup.target_fd = -1;
        else
            r->dup.target = make_word();
    } else {
        r->file.target = make_word();
    }
}

// Collects assignments, arguments and redirections into three lists through tail pointers, which
// keeps each in source order. Redirections may stand anywhere among the words.
ShellNode* parse_simple()
{
    ParserState& ps = shell_parser;
    ShellNode *args = nullptr, *assigns = nullptr, *redirs = nullptr;
    ShellNode **app = &args, **vpp = &assigns, **rpp = &redirs;
    int nargs = 0;
    int check = kw_check_alias;
    for (;;) {
        ps.check = check;
        int t = read_token();
        if (t == t_word) {
            ShellNode* w = make_word();
            // check doubles as the flag for "no command word yet". In "x=1 cmd y=2", x=1 goes to
            // the assignments, cmd clears check, and y=2 is then an argument; words after cmd are
            // not looked up as aliases either.
            if (check && is_assignment(ps.word_text)) {
                *vpp = w;
                vpp = &w->word.next;
            } else {
                *app = w;
                app = &w->word.next;
                ++nargs;
                check = 0;
            }
        } else if (t == t_redir) {
            *rpp = ps.redir;
            rpp = &ps.redir->redir.next;
            // rpp is moved on first, while ps.redir still names this redirection. The target is
            // then read with the check bits cleared, so it is neither a reserved word nor an
            // alias.
            parse_redirection_target();
        } else if (t == t_lparen && nargs == 1 && !assigns && !redirs) {
            // Exactly one word and nothing else before "(" makes this a function definition. The
            // body is any one command and may start on a later line, because kw_all is set before
            // it is parsed.
            require(t_rparen);
            const char* name = args->word.text;
            if (!is_valid_name(name) || is_special_builtin(name))
                syntax_error("Bad function name");
            ps.check = kw_all;
            auto* f = new_node<NodeFunction>(node_function_def);
            f->name = args->word.text;
            f->body = parse_command();
            return as_node(f);
        } else {
            // The token that ended the command belongs to the caller, which needs it to see a
            // pipe, an operator or a separator.
            ps.pushback = true;
            break;
        }
    }
    auto* n = new_node<NodeSimple>(node_simple);
    n->assigns = assigns;
    n->args = args;
    n->redirs = redirs;
    return as_node(n);
}

// Parses one command, compound or simple. An empty list as in "( )" ends up in the default case
// here, since the first token of a command cannot be ")".
ShellNode* parse_command()
{
    ParserState& ps = shell_parser;
    DepthGuard guard;
    ShellNode* n;
    int t = read_token();
    switch (t) {
    case t_if: {
        auto* top = new_node<NodeIf>(node_if);
        NodeIf* cur = top;
        cur->cond = parse_list(0);
        require(t_then);
        cur->then_part = parse_list(0);
        // Each elif becomes a NodeIf in the else_part of the one before it, and a single "fi"
        // closes the whole chain. "if a; then b; elif c; then d; else e; fi" gives if(a, b, if(c,
        // d, e)).
        while (read_token() == t_elif) {
            auto* e = new_node<NodeIf>(node_if);
            cur->else_part = as_node(e);
            cur = e;
            cur->cond = parse_list(0);
            require(t_then);
            cur->then_part = parse_list(0);
        }
        // last_token is still the token that ended the loop. An "else" has been consumed; anything
        // else goes back so that the test for "fi" sees it.
        if (ps.last_token == t_else)
            cur->else_part = parse_list(0);
        else
            ps.pushback = true;
        require(t_fi);
        n = as_node(top);
        break;
    }
    case t_while:
    case t_until: {
        auto* b = new_node<NodeBinary>(t == t_while ? node_while : node_until);
        b->left = parse_list(0);
        require(t_do);
        b->right = parse_list(0);
        require(t_done);
        n = as_node(b);
        break;
    }
    case t_for: {
        if (read_token() != t_word || ps.quoted || !is_valid_name(ps.word_text))
            syntax_error("Bad for loop variable");
        auto* f = new_node<NodeFor>(node_for);
        f->var = ps.word_text;
        ps.check = kw_check_keyword | kw_check_alias;
        if (read_token() == t_in) {
            ShellNode** wpp = &f->words;
            // No check bits are set for these reads, so "for x in if do" takes both words as plain
            // items, and the list ends only at a token that is not a word.
            while (read_token() == t_word) {
                ShellNode* w = make_word();
                *wpp = w;
                wpp = &w->word.next;
            }
            if (ps.last_token != t_newline && ps.last_token != t_semi)
                unexpected_token(-1);
        } else {
            f->words = nullptr;
            // Without "in", a separator after the name is swallowed, while any other token goes
            // back: in "for x do" that is the "do" wanted below.
            if (ps.last_token != t_newline && ps.last_token != t_semi)
                ps.pushback = true;
        }
        ps.check = kw_all;
        require(t_do);
        f->body = parse_list(0);
        require(t_done);
        n = as_node(f);
        break;
    }
    case t_case: {
        auto* c = new_node<NodeCase>(node_case);
        if (read_token() != t_word)
            unexpected_token(t_word);
        c->subject = make_word();
        // The subject may be followed by newlines before "in". The bits are set in each round
        // because every read clears them.
        do
            ps.check = kw_check_keyword | kw_check_alias;
        while (read_token() == t_newline);
        if (ps.last_token != t_in)
            unexpected_token(t_in);
        ShellNode** ipp = &c->items;
        ps.check = kw_skip_newlines | kw_check_keyword;
        while (read_token() != t_esac) {
            // The "(" before a pattern is optional. The word after it is read without check bits,
            // so even "esac" can be a pattern in that place.
            if (ps.last_token == t_lparen)
                read_token();
            auto* item = new_node<NodeCaseItem>(node_case_item);
            ShellNode* pat = make_word();
            item->patterns = pat;
            while (read_token() == t_pipe) {
                read_token();
                ShellNode* w = make_word();
                pat->word.next = w;
                pat = w;
            }
            if (ps.last_token != t_rparen)
                unexpected_token(t_rparen);
            // Mode 2 allows an empty body: for "a) ;;" the list parser returns nullptr and leaves
            // ";;" to be read below.
            item->body = parse_list(2);
            *ipp = as_node(item);
            ipp = &item->next;
            ps.check = kw_skip_newlines | kw_check_keyword;
            // The last item may leave out ";;" and be closed by "esac" directly.
            if (read_token() == t_esac)
                break;
            if (ps.last_token != t_endcase)
                unexpected_token(t_endcase);
            ps.check = kw_skip_newlines | kw_check_keyword;
        }
        n = as_node(c);
        break;
    }
    case t_lparen: {
        auto* s = new_node<NodeRedirected>(node_subshell);
        s->command = parse_list(0);
        require(t_rparen);
        n = as_node(s);
        break;
    }
    case t_begin:
        // Braces get no node of their own; the group is simply its list.
        n = parse_list(0);
        require(t_end);
        break;
    case t_word:
    // The token goes back so that parse_simple handles the first word or redirection like the
    // others. It gathers its own redirections, so the loop below is skipped.
    case t_redir: ps.pushback = true; return parse_simple();
    default: unexpected_token(-1);
    }
    // Redirections after a compound command.
    ShellNode* redirs = nullptr;
    ShellNode** rpp = &redirs;
    for (;;) {
        // The reserved word check matters here as well: in "if (a) then b; fi" the "then" is read
        // by this loop right after ")", and must be known as a reserved word when it is pushed
        // back.
        ps.check = kw_check_keyword | kw_check_alias;
        if (read_token() != t_redir)
            break;
        *rpp = ps.redir;
        rpp = &ps.redir->redir.next;
        parse_redirection_target();
    }
    ps.pushback = true;
    if (redirs) {
        // A subshell record has room for its redirections, so no extra node is needed. Other
        // compound commands are wrapped in a node_redirected.
        if (n && n->kind == node_subshell) {
            n->redirected.redirs = redirs;
        } else {
            auto* r = new_node<NodeRedirected>(node_redirected);
            r->command = n;
            r->redirs = redirs;
            n = as_node(r);
        }
    }
    return n;
}

} // namespace

// Describes last_token, and the expected token unless expected is negative. Tokens up to t_word
// have descriptive names and go unquoted; the others are quoted, as in "fi" unexpected (expecting
// "then").
void unexpected_token(int expected)
{
    char msg[64];
    int t = shell_parser.last_token;
    const char* q = t <= t_word ? "" : "\"";
    int len = snprintf(msg, sizeof msg, "%s%s%s unexpected", q, token_name(t), q);
    if (expected >= 0) {
        const char* eq = expected <= t_word ? "" : "\"";
        snprintf(msg + len, sizeof msg - static_cast<size_t>(len), " (expecting %s%s%s)", eq,
            token_name(expected), eq);
    }
    syntax_error(msg);
}

// Mode 1 is a command line and returns after its newline, mode 0 is a nested list of at least one
// command, and mode 2 is a nested list that may be empty. Nested lists run over newlines and leave
// the token that ended them pushed back. Sequences lean left: "a; b; c" is seq(seq(a, b), c).
ShellNode* parse_list(int mode)
{
    ParserState& ps = shell_parser;
    DepthGuard guard;
    ShellNode* n1 = nullptr;
    ps.check = kw_all;
    if (mode == 2 && ends_list(peek_token()))
        return nullptr;
    for (;;) {
        ShellNode* n2 = parse_and_or();
        int t = read_token();
        if (t == t_background) {
            // A pipeline carries its own background flag, and node_redirected shares its record
            // with node_background, so both are changed in place. Everything else is wrapped; for
            // "a && b &" that is the whole and-or list.
            if (n2->kind == node_pipeline) {
                n2->pipeline.background = true;
            } else if (n2->kind == node_redirected) {
                n2->kind = node_background;
            } else {
                auto* b = new_node<NodeRedirected>(node_background);
                b->command = n2;
                n2 = as_node(b);
            }
        }
        if (!n1) {
            n1 = n2;
        } else {
            auto* s = new_node<NodeBinary>(node_sequence);
            s->left = n1;
            s->right = n2;
            n1 = as_node(s);
        }
        switch (t) {
        case t_background:
        case t_semi:
            // Read without check bits, so that a newline after ";" or "&" shows up as a token and
            // is handled like a plain end of line.
            t = read_token();
            if (t != t_newline) {
                ps.pushback = true;
                // The token pushed back above was read without checks. Peeking with kw_all
                // examines it again, now as a possible reserved word or alias at the start of a
                // command.
                ps.check = kw_all;
                if (ends_list(peek_token())) {
                    // A command line cannot go on with a word that ends a
                    // list ("a; then"): it would be dropped unseen.
                    if (mode == 1 && ps.last_token != t_eof)
                        unexpected_token(-1);
                    return n1;
                }
                break;
            }
            [[fallthrough]];
        case t_newline:
            // The bodies must be read before mode 1 returns, because the tree handed back would
            // otherwise hold here-documents with no text.
            read_heredoc_bodies();
            if (mode == 1)
                return n1;
            ps.check = kw_all;
            if (ends_list(peek_token()))
                return n1;
            break;
        case t_eof:
            if (ps.heredoc_list)
                read_heredoc_bodies();
            else
                unread_end_of_input();
            // Pushing the end back lets an unfinished compound command report it, and lets
            // parser_reached_end recognise the last line.
            ps.pushback = true;
            return n1;
        default:
            // On a command line only a separator or the end may follow an and-or list, so "a )"
            // fails here. In a nested list the token goes back for the enclosing construct to
            // judge.
            if (mode == 1)
                unexpected_token(-1);
            ps.pushback = true;
            return n1;
        }
    }
}

ShellNode* parse_command_line(int interactive)
{
    ParserState& ps = shell_parser;
    ps.pushback = false;
    ps.depth = 0;
    ps.prompts_wanted = interactive != 0;
    if (interactive)
        choose_prompt(1);
    ps.prompt_due = false;
    ps.check = 0;
    // This first read has no check bits, so a blank line shows up as a newline token instead of
    // being skipped. Any other token goes back and parse_list examines it again for reserved words
    // and aliases.
    int t = read_token();
    if (t == t_eof)
        return end_of_input_tree;
    if (t == t_newline)
        return nullptr;
    ps.pushback = true;
    return parse_list(1);
}

// An exception can leave a line half parsed. parse_command_line resets the push-back flag and
// depth itself but not the here-document list, so entries left in it would be filled from the text
// after the next newline.
void parser_reset()
{
    ParserState& ps = shell_parser;
    ps.pushback = false;
    ps.check = 0;
    ps.heredoc = nullptr;
    ps.heredoc_list = nullptr;
    ps.in_backquote = false;
    ps.depth = 0;
}

int parser_token_line()
{
    return shell_parser.token_line;
}

bool parser_reached_end()
{
    ParserState& ps = shell_parser;
    if (ps.pushback && ps.last_token == t_eof)
        return true;
    // Another token is waiting, so the input is not used up.
    if (ps.pushback)
        return false;
    InputSource* s = shell_input.current;
    // For a source with a descriptor, a pending pushed string or an unread character, the
    // remaining buffer does not tell the whole story, so the answer is a cautious no.
    if (s->fd >= 0 || s->strings || shell_input.unread)
        return false;
    // Looks ahead in the buffer without consuming it. A comment counts as more input, since only
    // blanks and newlines pass.
    for (int i = 0; i < s->left; ++i)
        if (s->next[i] != ' ' && s->next[i] != '\t' && s->next[i] != '\n')
            return false;
    return true;
}

// A binary search over the tokens from t_not to t_end, which relies on their names being in strcmp
// order. For "done" it compares with "fi" (20), then hits 16. A new reserved word needs its sorted
// place in the table and its first byte in the switch.
int reserved_word_lookup(const char* word)
{
    // Only these bytes start a reserved word.
    switch (word[0]) {
    case '!':
    case 'c':
    case 'd':
    case 'e':
    case 'f':
    case 'i':
    case 't':
    case 'u':
    case 'w':
    case '{':
    case '}': break;
    default: return -1;
    }
    int lo = t_not, hi = t_end;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(word, token_name(mid));
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// Only ASCII letters count, whatever the locale, and the bytes are compared as unsigned. The marks
// of the word encoding therefore end a name: "a1=b" gives 2, while a word that begins with a quote
// mark gives 0.
size_t valid_name_length(const char* s)
{
    auto alpha = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    auto* p = reinterpret_cast<const unsigned char*>(s);
    if (!alpha(*p))
        return 0;
    size_t n = 1;
    while (alpha(p[n]) || (p[n] >= '0' && p[n] <= '9'))
        ++n;
    return n;
}

bool is_valid_name(const char* s)
{
    size_t n = valid_name_length(s);
    return n && s[n] == '\0';
}

// A quoted name leaves a mark byte in the text, so it does not count as an assignment; neither
// does "=x", which has no name.
bool is_assignment(const char* s)
{
    size_t n = valid_name_length(s);
    return n && s[n] == '=';
}

// Must agree with the record type given to new_node for each kind, since a larger size would read
// past the allocation.
size_t node_size(int kind)
{
    switch (kind) {
    case node_simple: return sizeof(NodeSimple);
    case node_pipeline: return sizeof(NodePipeline);
    case node_redirected:
    case node_background:
    case node_subshell: return sizeof(NodeRedirected);
    case node_and:
    case node_or:
    case node_sequence:
    case node_while:
    case node_until: return sizeof(NodeBinary);
    case node_if: return sizeof(NodeIf);
    case node_for: return sizeof(NodeFor);
    case node_case: return sizeof(NodeCase);
    case node_case_item: return sizeof(NodeCaseItem);
    case node_function_def: return sizeof(NodeFunction);
    case node_word: return sizeof(NodeWord);
    case node_dup_out:
    case node_dup_in: return sizeof(NodeDup);
    case node_here_literal:
    case node_here_expand: return sizeof(NodeHere);
    case node_not: return sizeof(NodeNot);
    // Covers the file redirections, node_to_file to node_append. A new kind without a case of its
    // own would silently get this size.
    default: return sizeof(NodeFile);
    }
}
