// sed script compiler: splits script texts into lines, parses addresses and
// commands into the command list, pairs braces and resolves labels.
#include <cctype>
#include <cstring>

#include "fileutils/sed.h"
#include "ob_regex.h"
#include "ob_xfuncs.h"

namespace {

// Turns script fragments into a linked list of commands kept in the shared state sed_G. Text is
// cut into lines, a line ending in an unescaped backslash is held until the next fragment arrives,
// and parse_line reads the addresses and command letter before handing the rest to the parser for
// that letter. Those parsers return the position where reading resumes and share the buffers scan
// and scan2, so a result must be copied or compiled before its buffer is reused. Syntax errors end
// in sed_fatal, which the code relies on not to return. sed_finish_script must come last, since
// labels may be defined after the branches that name them.
bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The characters skipped between commands, which also end a label. A line feed counts because one
// held line can contain several script lines.
bool is_cmd_space(char c)
{
    return c == ';' || c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\v';
}

const char* skip_blanks(const char* p)
{
    while (is_blank(*p))
        p++;
    return p;
}

// The result is always NUL-terminated, even for n == 0, so it can serve both as a counted run and
// as a C string.
char* dup_bytes(const char* s, size_t n)
{
    char* d = static_cast<char*>(xmalloc(n + 1));
    memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

sed_command* new_command()
{
    sed_state& G = *sed_G;
    // The zero fill matters: parse_line tests a2.kind against SED_ADDR_NONE even when no comma
    // caused a2 to be parsed, and unset pointers must read as null.
    auto* c = static_cast<sed_command*>(xzalloc(sizeof(sed_command)));
    // Commands are appended in script order and linked before they are parsed, so the state
    // already reaches a command whose parsing fails.
    if (G.last)
        G.last->next = c;
    else
        G.first = c;
    G.last = c;
    return c;
}

// True when PAT holds no character that is special in the pattern syntax.
bool is_plain_text(const char* pat, size_t n, int flags)
{
    // In the basic syntax + ? ( ) { } and | are ordinary unless backslashed, and the backslash
    // itself is in the set, so "a+b" is plain there but not in the extended syntax.
    const char* special = (flags & REG_EXTENDED) ? "\\.[*^$+?(){}|" : "\\.[*^$";
    for (size_t i = 0; i < n; i++)
        if (strchr(special, pat[i]))
            return false;
    return true;
}

// The longest run of plain characters that every match of PAT must contain,
// taken outside groups and brackets; none when the pattern has alternatives.
void find_required_text(sed_regex* r, const char* pat, size_t n, int flags)
{
    bool ere = flags & REG_EXTENDED;
    size_t best_off = 0, best_len = 0, run_off = 0, run_len = 0;
    int depth = 0;
    auto end_run = [&] {
        // The strict comparison keeps the earliest of several runs of equal length.
        if (run_len > best_len) {
            best_off = run_off;
            best_len = run_len;
        }
        run_len = 0;
    };
    auto quantified = [&] { // the atom before a quantifier is not required
        // In "ab*cd" the run "ab" loses its b because * allows zero of them. That leaves "a", and
        // the later run "cd" wins with length 2.
        if (run_len)
            run_len--;
        end_run();
    };
    for (size_t i = 0; i < n; i++) {
        char c = pat[i];
        if (c == '\\') {
            char e = i + 1 < n ? pat[i + 1] : '\0';
            i++;
            // With an alternative present no single text is in every match, so the function leaves
            // without setting must, whatever runs it had found.
            if (!ere && e == '|')
                return;
            if (!ere && e == '(') {
                end_run();
                depth++;
            } else if (!ere && e == ')') {
                end_run();
                depth--;
            } else if (!ere && (e == '{' || e == '+' || e == '?')) {
                quantified();
                if (e == '{') {
                    // Moves to the closing \} of an interval so that its digits are not taken for
                    // required text. The step after the loop lands on the brace, and the outer
                    // loop then passes it.
                    while (i + 1 < n && !(pat[i] == '\\' && pat[i + 1] == '}'))
                        i++;
                    i++;
                }
            } else {
                // Any other escape just ends the run. Its character is not added even when it
                // stands for itself, as in "\.", which gives a shorter run but never a wrong one.
                end_run();
            }
            continue;
        }
        if (ere && c == '|')
            return;
        if (c == '*' || (ere && (c == '+' || c == '?' || c == '{'))) {
            quantified();
            if (c == '{')
                while (i < n && pat[i] != '}')
                    i++;
            continue;
        }
        if (ere && c == '(') {
            end_run();
            depth++;
            continue;
        }
        if (ere && c == ')') {
            end_run();
            depth--;
            continue;
        }
        if (c == '[') {
            end_run();
            i++;
            if (i < n && pat[i] == '^')
                i++;
            // A ']' right after '[' or '[^' is a member, not the end, so it is stepped over before
            // the search for the closing one.
            if (i < n && pat[i] == ']')
                i++;
            while (i < n && pat[i] != ']') {
                if (pat[i] == '[' && i + 1 < n &&
                    (pat[i + 1] == ':' || pat[i + 1] == '.' || pat[i + 1] == '=')) {
                    // In "[[:alpha:]x]" the first ']' belongs to the class name. Skipping to the
                    // matching ":]" keeps it from ending the bracket early.
                    char k = pat[i + 1];
                    i += 2;
                    while (i + 1 < n && !(pat[i] == k && pat[i + 1] == ']'))
                        i++;
                    i++;
                }
                i++;
            }
            continue;
        }
        // Text inside a group is not counted because the whole group may be optional: "\(abc\)*d"
        // requires only "d".
        if (c == '.' || c == '^' || c == '$' || depth > 0) {
            end_run();
            continue;
        }
        if (!run_len)
            run_off = i;
        run_len++;
    }
    end_run();
    if (best_len) {
        r->must = dup_bytes(pat + best_off, best_len);
        r->must_len = best_len;
    }
}

sed_regex* compile_regex(const char* pat, size_t n, int flags)
{
    sed_state& G = *sed_G;
    auto* r = static_cast<sed_regex*>(xzalloc(sizeof(sed_regex)));
    // Linked into the state's list before compiling, so the entry is still reachable from there if
    // xregcomp fails.
    r->next_alloc = G.regexes;
    G.regexes = r;
    // A pattern without special characters is kept as plain bytes and never reaches xregcomp;
    // compiled stays false and nsub stays 0. Ignoring case rules this out, since the stored bytes
    // match one case only.
    if (!(flags & REG_ICASE) && is_plain_text(pat, n, flags)) {
        r->literal = dup_bytes(pat, n);
        r->literal_len = n;
        return r;
    }
    // xregcomp takes no length, so pat must be NUL-terminated at n. scan_delimited ends its output
    // that way.
    xregcomp(&r->re, pat, flags);
    r->compiled = true;
    if (!(flags & REG_ICASE))
        find_required_text(r, pat, n, flags);
    r->nsub = static_cast<unsigned>(r->re.re_nsub);
    return r;
}

// Emits the delimiter D so that the pattern matches it literally.
void put_literal_delim(sed_buf* out, char d, int flags)
{
    // The set depends on the syntax because in basic patterns a backslash can give a character
    // meaning instead of removing it: with '+' as delimiter, "\+" must become a bare '+'.
    const char* special = (flags & REG_EXTENDED) ? ".[]*^$\\+?(){}|" : ".[]*^$\\";
    if (strchr(special, d))
        sbuf_putc(out, '\\');
    sbuf_putc(out, d);
}

// Scans from P (just after the opening delimiter) to the closing DELIM,
// leaving the text in OUT and returning the position after the delimiter.
// PATTERN: bracket expressions are skipped over (inside them only \n and \t
// are converted) and an escaped delimiter outside them becomes a literal one;
// otherwise escapes other than \n and \t stay as they are.  Fails with
// "unmatched '%c'".
const char* scan_delimited(const char* p, char delim, bool pattern, int flags, sed_buf* out)
{
    out->len = 0;
    sbuf_reserve(out, 16);
    out->p[0] = '\0';
    for (;;) {
        char c = *p;
        if (c == '\0')
            sed_fatal("unmatched '%c'", delim);
        if (c == delim) {
            out->p[out->len] = '\0';
            return p + 1;
        }
        if (c == '\\') {
            char n = p[1];
            if (n == '\0')
                sed_fatal("unmatched '%c'", delim);
            // Tested before the n and t escapes, so when the delimiter is itself 'n' or 't', the
            // escape stands for the delimiter.
            if (n == delim) {
                if (pattern)
                    put_literal_delim(out, delim, flags);
                else {
                    // The backslash is kept for compile_replacement, which removes it. With '&' as
                    // delimiter, "\&" must reach it whole or it would turn into a reference to the
                    // match.
                    sbuf_putc(out, '\\');
                    sbuf_putc(out, delim);
                }
            } else if (n == 'n') {
                sbuf_putc(out, '\n');
            } else if (n == 't') {
                sbuf_putc(out, '\t');
            } else {
                // Both characters are copied and passed together, so in "\\/" the second backslash
                // cannot escape the delimiter that follows.
                sbuf_putc(out, '\\');
                sbuf_putc(out, n);
            }
            p += 2;
            continue;
        }
        if (c == '[' && pattern) {
            // A bracket expression: up to its closing ']', which may not be the
            // first member, with [: :], [. .] and [= =] taken whole.
            sbuf_putc(out, '[');
            p++;
            if (*p == '^')
                sbuf_putc(out, *p++);
            if (*p == ']')
                sbuf_putc(out, *p++);
            for (;;) {
                c = *p;
                if (c == '\0')
                    sed_fatal("unmatched '%c'", delim);
                // The delimiter is not tested in this loop, so "s/[/]/x/" has the pattern "[/]". A
                // bracket left open runs to the end of the text and fails.
                if (c == ']') {
                    sbuf_putc(out, ']');
                    p++;
                    break;
                }
                if (c == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
                    char k = p[1];
                    const char* e = p + 2;
                    while (*e && !(e[0] == k && e[1] == ']'))
                        e++;
                    // Without a closing pair the '[' is handled as an ordinary member below.
                    if (*e) {
                        sbuf_append(out, p, static_cast<size_t>(e + 2 - p));
                        p = e + 2;
                        continue;
                    }
                }
                if (c == '\\' && (p[1] == 'n' || p[1] == 't')) {
                    sbuf_putc(out, p[1] == 'n' ? '\n' : '\t');
                    p += 2;
                    continue;
                }
                sbuf_putc(out, c);
                p++;
            }
            continue;
        }
        sbuf_putc(out, c);
        p++;
    }
}

// Parses an address at P; returns the position after it (P when none).
const char* parse_address(const char* p, sed_addr* a)
{
    sed_state& G = *sed_G;
    if (isdigit(static_cast<unsigned char>(*p))) {
        int64_t v = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            int d = *p++ - '0';
            // Checks before multiplying, so a number too large for int64_t sticks at INT64_MAX
            // instead of overflowing. The division leaves room for the digit d about to be added.
            v = (v > (INT64_MAX - d) / 10) ? INT64_MAX : v * 10 + d;
        }
        a->kind = SED_ADDR_LINE;
        a->line = v;
        return p;
    }
    if (*p == '$') {
        a->kind = SED_ADDR_LAST;
        return p + 1;
    }
    if (*p == '/' || *p == '\\') {
        char delim = '/';
        // "\cREc" uses the character after the backslash as delimiter, so "\,a/b," matches "a/b"
        // without escaping the slash.
        if (*p == '\\') {
            p++;
            delim = *p;
            if (delim == '\0' || delim == '\n' || delim == '\\')
                sed_fatal("unmatched '%c'", '\\');
        }
        p = scan_delimited(p + 1, delim, true, G.regex_flags, &G.scan);
        a->kind = SED_ADDR_REGEX;
        // An empty pattern compiles nothing and is recorded as a null re with kind SED_ADDR_REGEX,
        // which keeps it distinct from having no address.
        a->re =
            G.scan.len ? compile_regex(G.scan.p, G.scan.len, G.regex_flags | REG_NEWLINE) : nullptr;
        return p;
    }
    a->kind = SED_ADDR_NONE;
    return p;
}

// The rest of the line after blanks, up to a line feed: a file name.
const char* parse_filename(const char* p, sed_command* c)
{
    p = skip_blanks(p);
    const char* e = p;
    while (*e && *e != '\n')
        e++;
    // The name runs to the line feed or the end of the text, so ';' and '}' are part of it and no
    // further command fits on that line.
    if (e == p)
        sed_fatal("empty filename");
    c->text = dup_bytes(p, static_cast<size_t>(e - p));
    c->text_len = static_cast<size_t>(e - p);
    return e;
}

// Compiles the replacement text of s into literal runs and references.
void compile_replacement(sed_command* c, const char* r, size_t n)
{
    // At most one part per input character.
    c->repl = static_cast<sed_repl_part*>(xmalloc(sizeof(sed_repl_part) * (n + 1)));
    // All literal characters share this one buffer, which c->text owns, and the parts refer to it
    // by offset. "a&b\1" gives lit "ab" and four parts: literal (0,1), group 0, literal (1,1),
    // group 1.
    char* lit = static_cast<char*>(xmalloc(n + 1));
    c->text = lit;
    size_t ll = 0;
    unsigned np = 0;
    auto add_lit = [&](char ch) {
        // Extends the previous part when it is a literal run ending exactly here; after a
        // reference a new run starts.
        if (np && c->repl[np - 1].group < 0 && c->repl[np - 1].off + c->repl[np - 1].len == ll) {
            c->repl[np - 1].len++;
        } else {
            c->repl[np].group = -1;
            c->repl[np].off = ll;
            c->repl[np].len = 1;
            np++;
        }
        lit[ll++] = ch;
    };
    for (size_t i = 0; i < n; i++) {
        char ch = r[i];
        if (ch == '&') {
            // Group 0 is the whole match, so '&' and "\0" produce the same part.
            c->repl[np++] = {0, 0, 0};
        } else if (ch == '\\' && i + 1 < n) {
            // A backslash before anything but a digit yields that character, so "\&" is a plain
            // ampersand. A backslash in last place fails the i + 1 < n test and is stored as
            // itself.
            char e = r[++i];
            if (e >= '0' && e <= '9')
                c->repl[np++] = {e - '0', 0, 0};
            else
                add_lit(e);
        } else {
            add_lit(ch);
        }
    }
    lit[ll] = '\0';
    c->text_len = ll;
    c->nrepl = np;
}

const char* parse_s(const char* p, sed_command* c)
{
    sed_state& G = *sed_G;
    char delim = *p;
    if (delim == '\0' || delim == '\n' || delim == '\\')
        sed_fatal("bad format in substitution expression");
    p = scan_delimited(p + 1, delim, true, G.regex_flags, &G.scan);
    // Starts at the position the first scan returned, because the middle delimiter both closes the
    // pattern and opens the replacement.
    p = scan_delimited(p, delim, false, G.regex_flags, &G.scan2);
    // Must happen before the flags are read, since the w flag reuses scan2 for its file name.
    compile_replacement(c, G.scan2.p, G.scan2.len);
    c->occurrence = 1;
    int flags = G.regex_flags;
    bool done = false;
    while (!done) {
        char f = *p;
        // These characters are left unread for parse_line, so "{s/a/b/}" closes its block without
        // a semicolon.
        if (f == '\0' || f == ';' || f == '\n' || f == '}')
            break;
        if (isdigit(static_cast<unsigned char>(f))) {
            int64_t v = 0;
            while (isdigit(static_cast<unsigned char>(*p))) {
                int d = *p++ - '0';
                v = (v > (INT64_MAX - d) / 10) ? INT64_MAX : v * 10 + d;
            }
            c->occurrence = v;
            // p is already past the digits, so the step at the bottom of the loop must be skipped.
            continue;
        }
        switch (f) {
        case 'g': c->occurrence = 0; break;
        case 'p': c->print = true; break;
        case 'I': flags |= REG_ICASE; break;
        case 'w': {
            p = skip_blanks(p + 1);
            const char* e = p;
            while (*e && *e != '\n')
                e++;
            if (e == p)
                sed_fatal("empty filename");
            sbuf_set(&G.scan2, p, static_cast<size_t>(e - p));
            c->out = sed_open_output(G.scan2.p);
            p = e;
            done = true;
            continue;
        }
        case '#':
            while (*p && *p != '\n')
                p++;
            done = true;
            continue;
        case ' ':
        case '\t':
        case '\r':
        case '\v': break;
        default: sed_fatal("bad option in substitution expression");
        }
        p++;
    }
    if (G.scan.len)
        c->sub = compile_regex(G.scan.p, G.scan.len, flags);
    return p;
}

// y's strings: an escaped delimiter is the delimiter, \\ a backslash, \n and
// \t a line feed and a tab.
const char* scan_y(const char* p, char delim, sed_buf* out)
{
    out->len = 0;
    sbuf_reserve(out, 16);
    for (;;) {
        char c = *p;
        if (c == '\0')
            sed_fatal("unmatched '%c'", delim);
        if (c == delim)
            break;
        // A backslash at the very end of the text is copied as is, and the next round then fails
        // on the missing delimiter.
        if (c == '\\' && p[1]) {
            char n = p[1];
            if (n == delim || n == '\\')
                sbuf_putc(out, n);
            else if (n == 'n')
                sbuf_putc(out, '\n');
            else if (n == 't')
                sbuf_putc(out, '\t');
            else {
                sbuf_putc(out, '\\');
                sbuf_putc(out, n);
            }
            p += 2;
            continue;
        }
        sbuf_putc(out, c);
        p++;
    }
    return p + 1;
}

const char* parse_y(const char* p, sed_command* c)
{
    sed_state& G = *sed_G;
    char delim = *p;
    if (delim == '\0' || delim == '\n' || delim == '\\')
        sed_fatal("bad format in substitution expression");
    p = scan_y(p + 1, delim, &G.scan);
    p = scan_y(p, delim, &G.scan2);
    c->ytab = static_cast<unsigned char*>(xmalloc(256));
    // Begins as the identity map, so bytes not named in the first string translate to themselves.
    for (int i = 0; i < 256; i++)
        c->ytab[i] = static_cast<unsigned char>(i);
    // Pairs are formed up to the shorter length. When a character repeats in the first string the
    // later pair wins: "y/aa/bc/" maps a to c.
    size_t n = G.scan.len < G.scan2.len ? G.scan.len : G.scan2.len;
    for (size_t i = 0; i < n; i++)
        c->ytab[static_cast<unsigned char>(G.scan.p[i])] = static_cast<unsigned char>(G.scan2.p[i]);
    return p;
}

// a, i, c: blanks, then one backslash, then one line feed, are skipped; the
// rest of the line is the text, each backslash escaping the next character.
const char* parse_text(const char* p, sed_command* c)
{
    p = skip_blanks(p);
    // Both skips are needed because the lines arrive in two forms. Script text has already lost
    // the backslash before the line feed, while separately added lines are joined with it still in
    // place.
    if (*p == '\\')
        p++;
    if (*p == '\n')
        p++;
    size_t n = strlen(p);
    // Removing escapes only shortens the text, so the input length is always enough.
    char* t = static_cast<char*>(xmalloc(n + 1));
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '\\') {
            // A lone backslash at the end has nothing to escape and is dropped.
            if (++i == n)
                break;
        }
        t[k++] = p[i];
    }
    t[k] = '\0';
    c->text = t;
    c->text_len = k;
    return p + n;
}

const char* parse_label(const char* p, sed_command* c)
{
    p = skip_blanks(p);
    const char* e = p;
    // Only blanks, line ends and ';' end a label, so a '}' written directly after it becomes part
    // of the name.
    while (*e && !is_cmd_space(*e))
        e++;
    c->text = dup_bytes(p, static_cast<size_t>(e - p));
    c->text_len = static_cast<size_t>(e - p);
    return e;
}

void push_block(sed_command* c)
{
    sed_state& G = *sed_G;
    if (G.n_open_blocks == G.cap_open_blocks) {
        G.cap_open_blocks = G.cap_open_blocks ? G.cap_open_blocks * 2 : 8;
        G.open_blocks = static_cast<sed_command**>(
            xrealloc(G.open_blocks, G.cap_open_blocks * sizeof(sed_command*)));
    }
    // The innermost open block is on top. The next '}' pops it and stores itself as that block's
    // jump.
    G.open_blocks[G.n_open_blocks++] = c;
}

void parse_line(const char* line)
{
    sed_state& G = *sed_G;
    const char* p = line;
    bool first_line = !G.script_started;
    G.script_started = true;
    // "#n" counts only as the first thing in the whole script and only when nothing else is on its
    // line; "#no" is an ordinary comment.
    if (first_line && p[0] == '#' && p[1] == 'n' && (p[2] == '\0' || p[2] == '\n'))
        G.quiet++;
    for (;;) {
        while (is_cmd_space(*p))
            p++;
        if (*p == '\0')
            return;
        if (*p == '#') {
            while (*p && *p != '\n')
                p++;
            continue;
        }
        sed_command* c = new_command();
        p = parse_address(p, &c->a1);
        // The comma must follow the first address directly, whereas blanks are allowed after it.
        if (c->a1.kind != SED_ADDR_NONE && *p == ',') {
            p = parse_address(skip_blanks(p + 1), &c->a2);
            if (c->a2.kind == SED_ADDR_NONE)
                sed_fatal("no address after comma");
        }
        p = skip_blanks(p);
        if (*p == '!') {
            c->negate = true;
            p = skip_blanks(p + 1);
        }
        c->cmd = *p;
        // Catches an address with nothing to apply to, such as "3;p", and stops p++ from stepping
        // past the terminator.
        if (*p == '\0' || *p == '\n' || *p == ';')
            sed_fatal("missing command");
        p++;
        switch (c->cmd) {
        case 's': p = parse_s(p, c); break;
        case 'y': p = parse_y(p, c); break;
        case 'a':
        case 'i':
        case 'c':
            // The c command is let through because it accepts a range.
            if (c->cmd != 'c' && c->a2.kind != SED_ADDR_NONE)
                sed_fatal("only a beginning address can be specified for edit commands");
            p = parse_text(p, c);
            break;
        case 'r':
        case 'w':
            if (c->a2.kind != SED_ADDR_NONE)
                sed_fatal("command only uses one address");
            p = parse_filename(p, c);
            if (c->cmd == 'w')
                c->out = sed_open_output(c->text);
            break;
        case ':':
        case 'b':
        case 't':
        case 'T': p = parse_label(p, c); break;
        case '{': push_block(c); break;
        case '}':
            if (G.n_open_blocks)
                G.open_blocks[--G.n_open_blocks]->jump = c;
            break;
        case '=':
        case 'd':
        case 'D':
        case 'g':
        case 'G':
        case 'h':
        case 'H':
        case 'l':
        case 'n':
        case 'N':
        case 'p':
        case 'P':
        case 'q':
        case 'x': break;
        default: sed_fatal("unsupported command %c", c->cmd);
        }
    }
}

bool ends_in_odd_backslashes(const char* s, size_t n)
{
    size_t k = 0;
    while (k < n && s[n - 1 - k] == '\\')
        k++;
    // Backslashes pair up from the left, so an odd count means the last one is free to escape what
    // follows: "a\" continues, "a\\" does not.
    return k & 1;
}

} // namespace

void sed_add_script_line(const char* line, size_t len)
{
    sed_state& G = *sed_G;
    if (G.has_held) {
        // The line feed between two fragments is restored, with the backslash still before it.
        // Adding "a\" and then "text" parses as one command whose text is "text".
        sbuf_putc(&G.held, '\n');
        sbuf_append(&G.held, line, len);
    } else {
        sbuf_set(&G.held, line, len);
    }
    G.has_held = true;
    if (ends_in_odd_backslashes(G.held.p, G.held.len))
        return;
    // Cleared before parsing so that the next fragment starts afresh.
    G.has_held = false;
    // The parser may fail; the held buffer stays owned by the state.
    parse_line(G.held.p);
}

void sed_add_script_text(const char* text)
{
    sed_state& G = *sed_G;
    // Split at line feeds not escaped by a backslash; an escaping backslash
    // is dropped and the line feed stays inside the line.
    sed_buf& line = G.scratch;
    line.len = 0;
    sbuf_reserve(&line, 64);
    const char* p = text;
    for (;;) {
        char c = *p++;
        if (c == '\n' || c == '\0') {
            if (c == '\n' && ends_in_odd_backslashes(line.p, line.len)) {
                // Overwriting the backslash with the line feed drops one and keeps the other in a
                // single step. The line then no longer ends in a backslash, so the next line feed
                // is judged on its own.
                line.p[line.len - 1] = '\n';
                continue;
            }
            line.p[line.len] = '\0';
            // At the end of the text a trailing odd backslash is still there, so
            // sed_add_script_line holds the line for a following fragment.
            sed_add_script_line(line.p, line.len);
            if (c == '\0')
                return;
            line.len = 0;
            continue;
        }
        sbuf_putc(&line, c);
    }
}

void sed_finish_script()
{
    sed_state& G = *sed_G;
    // A last line ending in a backslash is still waiting. Adding an empty line puts a line feed
    // after that backslash, so the line no longer counts as continued and gets parsed.
    if (G.has_held)
        sed_add_script_line("", 0);
    if (G.n_open_blocks)
        sed_fatal("unterminated {");
    for (sed_command* c = G.first; c; c = c->next) {
        // A branch without a label is skipped, leaving jump null and jump_missing false, so it can
        // be told from one whose label was not found.
        if ((c->cmd == 'b' || c->cmd == 't' || c->cmd == 'T') && c->text_len) {
            sed_command* t = G.first;
            // The search starts from the head for each branch, so labels before or after it are
            // found, and the first of several equal labels wins.
            while (t && !(t->cmd == ':' && strcmp(t->text, c->text) == 0))
                t = t->next;
            c->jump = t;
            c->jump_missing = !t;
        }
    }
}
