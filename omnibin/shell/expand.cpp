// Word expansion: the main pass over the parsed word encoding (tilde,
// parameters, command substitution, arithmetic), field splitting on IFS and
// the entry points for words, case patterns and here-document bodies.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "base.h"
#include "eval.h"
#include "expand_private.h"
#include "ob_xfuncs.h"
#include "vars.h"

// Expands a parsed word into text and then, if asked, into fields. main_pass walks the encoded
// word and appends output to the scratch string builder, calling parameter(),
// command_substitution() and arithmetic() at their marks; parameter() calls main_pass again for
// the word inside a form. Results open to splitting are noted as regions, which split_fields later
// cuts up before pathname expansion. The builder can move as it grows, so positions are kept as
// offsets and turned into pointers late. Substitution trees are consumed in the order of their
// marks, so skipped text must advance that list as well.
void arglist_append(ArgList* list, char* text)
{
    auto* item = static_cast<ArgItem*>(scratch_alloc(sizeof(ArgItem)));
    item->next = nullptr;
    item->text = text;
    *list->tail = item;
    // tail now addresses the new item's link, so appending needs no walk and keeps the order.
    list->tail = &item->next;
    ++list->count;
}

char** arglist_vector(const ArgList* list)
{
    // One slot more than the count holds the terminating null pointer. The strings are shared with
    // the list, not copied.
    auto** v =
        static_cast<char**>(scratch_alloc(sizeof(char*) * (static_cast<size_t>(list->count) + 1)));
    int i = 0;
    for (ArgItem* a = list->first; a; a = a->next)
        v[i++] = a->text;
    v[i] = nullptr;
    return v;
}

namespace {

// Characters that a quoted value protects from the matcher.
inline bool glob_protected(unsigned char c)
{
    switch (c) {
    case '!':
    case '*':
    case '-':
    case '/':
    case ':':
    case '=':
    case '?':
    case '[':
    case ']':
    case '~': return true;
    default: return false;
    }
}

// A half-open range of offsets into the output; offsets survive a move of the builder, pointers
// would not.
struct Region {
    size_t start, end;
    int kind; // region_*
};

enum : int {
    region_ifs, // split at IFS characters
    region_nul, // split at NUL bytes only, empty fields kept (quoted "$@")
    region_nul_drop, // split at NUL bytes, empty fields dropped (unquoted $@ with an empty IFS)
};

struct Expander {
    char* p; // build position
    int flags; // of the whole word
    // In this mode quote marks and escapes stay in the output, so that later steps can tell quoted
    // characters from active ones.
    bool kept; // marks-kept mode
    // The next substitution tree not yet consumed.
    CommandList* subs;
    Region* regions;
    size_t nregions, capregions;
    int out_fd; // here-document streaming, -1 none
    bool out_failed;
    int arith_open;
    // Offsets at which the open arithmetic expansions began, innermost last.
    size_t arith_start[8];
    // Nesting of main_pass; streamed output may be flushed at level 1 alone.
    int depth;

    // The regions are on the heap, not on the scratch stack, so they must be freed when an error
    // unwinds too.
    ~Expander() { free(regions); }

    size_t off() const { return static_cast<size_t>(p - sb_start()); }
    char* at(size_t o) const { return sb_start() + o; }
    void putc(int c) { p = sb_putc(p, c); }

    void add_region(size_t start, size_t end, int kind)
    {
        // An empty region_nul range is kept because "$@" with one empty parameter produces no text
        // yet must give one empty field.
        if (end <= start && kind != region_nul)
            return;
        if (nregions == capregions) {
            capregions = capregions ? capregions * 2 : 8;
            regions = static_cast<Region*>(shell_realloc(regions, capregions * sizeof(Region)));
        }
        regions[nregions++] = Region {start, end, kind};
    }
    void drop_regions_from(size_t start)
    {
        // Relies on regions being added in the order of their starts. Callers use it before
        // rewriting the output from that offset, when the old ranges no longer fit the text.
        while (nregions && regions[nregions - 1].start >= start)
            --nregions;
    }

    // Copies a value; quoted: it came from a quoted reference, a quoted
    // command substitution or a tilde expansion.
    void copy_value(const char* v, size_t n, bool quoted)
    {
        // In kept mode a byte may need an escape before it, so twice the length is reserved and
        // the loop can store without further checks.
        p = sb_room(p, kept ? n * 2 : n);
        for (size_t i = 0; i < n; ++i) {
            auto c = static_cast<unsigned char>(v[i]);
            // NUL bytes in a value, as command output may have, are dropped, because a NUL in the
            // output separates parameters.
            if (!c)
                continue;
            if (kept && (c == '\\' || is_mark_byte(c) || (quoted && glob_protected(c))))
                *p++ = mark_escape;
            *p++ = static_cast<char>(c);
        }
    }

    const char* main_pass(const char* s, int flags);
    const char* parameter(const char* s, int flags);
    void command_substitution(bool quoted);
    void arithmetic();
    const char* tilde(const char* s, int flags);
    void flush_streamed();
    void trim(size_t start, size_t vend, size_t pat_start, int type, bool quoted);
    long put_value(const char* name, size_t namelen, bool quoted, bool write);
    bool nul_split; // the last value joined the parameters by NUL bytes
};

// Writes the positional parameters joined by sep (-1: NUL bytes).
long join_params(Expander& x, int sep, bool quoted, bool write)
{
    // sep -2 means no separator. The result counts value bytes and separators but not added
    // escapes: "ab" and "c" give 4 with a space and 3 with -2.
    PositionalParams& pp = shell_vars->params;
    long total = 0;
    for (int i = 0; i < pp.count; ++i) {
        if (i > 0 && sep != -2) {
            if (write) {
                if (sep == -1) {
                    // Stored directly, since copy_value would drop a NUL.
                    x.putc('\0');
                } else {
                    char c = static_cast<char>(sep);
                    x.copy_value(&c, 1, quoted);
                }
            }
            ++total;
        }
        const char* a = pp.args[i];
        size_t n = strlen(a);
        if (write)
            x.copy_value(a, n, quoted);
        total += static_cast<long>(n);
    }
    return total;
}

// Digit names: "unset" when the number does not fit.
int digit_index(const char* name, size_t n)
{
    // The limit is tested after each digit, so v is at most INT_MAX before the next multiplication
    // and cannot overflow.
    long long v = 0; // wider than int on every target
    for (size_t i = 0; i < n; ++i) {
        v = v * 10 + (name[i] - '0');
        if (v > INT_MAX)
            return -1;
    }
    return static_cast<int>(v);
}

// Returns the length of the value, 0 for one that is set but empty, and -1 for an unset one. With
// write false it just measures. The name is not NUL-terminated here: it runs up to the "=".
long Expander::put_value(const char* name, size_t namelen, bool quoted, bool write)
{
    char num[24];
    const char* v = nullptr;
    unsigned char c = static_cast<unsigned char>(name[0]);
    if (namelen == 1 && !(c >= '0' && c <= '9') &&
        !(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        switch (c) {
        case '!':
            // No background process has been started yet, so `$!` counts as unset.
            if (shell_vars->last_bg_pid == 0)
                return -1;
            snprintf(num, sizeof num, "%d", static_cast<int>(shell_vars->last_bg_pid));
            v = num;
            break;
        case '#':
            snprintf(num, sizeof num, "%d", shell_vars->params.count);
            v = num;
            break;
        case '$':
            snprintf(num, sizeof num, "%d", static_cast<int>(shell_vars->main_pid));
            v = num;
            break;
        case '?':
            snprintf(num, sizeof num, "%d", shell_vars->exit_status);
            v = num;
            break;
        case '-': v = option_letters(num); break;
        case '@':
            // Quoted "$@" keeps its parameters apart by NUL bytes whatever IFS holds. Outside
            // field splitting it is joined like `$*`.
            if (quoted && (flags & xf_fields))
                return join_params(*this, -1, true, write);
            [[fallthrough]];
        case '*': {
            if (!shell_vars->params.args)
                return -1;
            const char* ifs = lookup_value("IFS");
            // With an empty IFS the parameters are still separate fields.
            if (!quoted && (flags & xf_fields) && ifs && !ifs[0]) {
                nul_split = true;
                return join_params(*this, -1, false, write);
            }
            // An unset IFS joins with a space, a set one with its first character, and an empty
            // one with nothing.
            int sep = !ifs ? ' ' : ifs[0] ? static_cast<unsigned char>(ifs[0]) : -2;
            return join_params(*this, sep, quoted, write);
        }
        default: return -1;
        }
    } else if (c >= '0' && c <= '9') {
        int i = digit_index(name, namelen);
        if (i == 0)
            v = shell_vars->shell_name ? shell_vars->shell_name : "";
        else if (i > 0 && i <= shell_vars->params.count)
            v = shell_vars->params.args[i - 1];
        else
            return -1;
    } else {
        v = lookup_value(name);
        if (!v)
            return -1;
    }
    size_t n = strlen(v);
    if (write)
        copy_value(v, n, quoted);
    return static_cast<long>(n);
}

// Skips the word of a parameter form up to its mark_var_end, and the
// command substitutions inside it when skip_subs.
const char* skip_form_word(const char* s, CommandList** subs, bool skip_subs)
{
    // The form being skipped is already open, so its own end mark brings this to 0.
    int depth = 1;
    while (*s) {
        char c = *s++;
        if (c == mark_escape) {
            if (*s)
                ++s;
        } else if (c == mark_var) {
            int sub = static_cast<unsigned char>(*s++);
            while (*s && *s != '=')
                ++s;
            if (*s)
                ++s;
            // A plain reference has no word and no end mark, so it must not add a level.
            if ((sub & vs_mask) != vs_plain)
                ++depth;
        } else if (c == mark_var_end) {
            if (--depth == 0)
                return s;
        } else if (c == mark_cmdsub || c == mark_cmdsub_quoted) {
            // The skipped tree is passed over too, or the next substitution expanded would run the
            // wrong command.
            if (skip_subs && *subs)
                *subs = (*subs)->next;
        } else if (c == mark_arith) {
            // The byte after the mark is the quoting flag, not text.
            if (*s)
                ++s;
        }
    }
    return s;
}

[[noreturn]] void unset_error(const char* name, size_t namelen, int subtype, const char* msg)
{
    const char* tail = "";
    const char* text = msg;
    if (!msg || !*msg) {
        // For `${x:?}` without a message the text becomes "x: parameter not set or null"; without
        // the colon the last part is left out.
        text = "parameter not set";
        if (subtype & vs_colon)
            tail = " or null";
    }
    shell_error("%.*s: %s%s", static_cast<int>(namelen), name, text, tail);
}

const char* Expander::parameter(const char* s, int fl)
{
    // The encoding is the mark, a subtype byte, the name, "=", and for forms other than the plain
    // one a word closed by mark_var_end.
    int subtype = static_cast<unsigned char>(s[1]);
    const char* name = s + 2; // ends at "="
    const char* eq = strchr(name, '=');
    size_t namelen = static_cast<size_t>(eq - name);
    const char* word = eq + 1;
    int type = subtype & vs_mask;
    bool quoted = subtype & vs_quoted;
    bool colon = subtype & vs_colon;
    bool all_params = namelen == 1 && name[0] == '@';
    // A quoted value is not split, apart from "$@", which still has to fall apart into its
    // parameters. With no parameters no region is made, so no field arises.
    bool simple = !quoted || (all_params && shell_vars->params.count > 0);
    int region_kind = quoted && all_params && (flags & xf_fields) ? region_nul : region_ifs;
    size_t start = off();
    nul_split = false;
    bool measure = type == vs_plus || type == vs_length;
    long len = put_value(name, namelen, quoted, !measure);
    long full_len = len;
    // The colon makes empty count as unset: length 0 becomes -1, while length 3 becomes 2 and
    // still counts as set.
    if (colon && len >= 0)
        --len;
    // Turns the test round for "+": a set value of length 3 gives -4 and selects the word, an
    // unset one gives 0 and selects nothing.
    if (type == vs_plus)
        len = -1 - len;
    const char* end = nullptr; // set when the word was expanded
    auto record = [&] {
        if (simple)
            add_region(start, off(), nul_split ? region_nul_drop : region_kind);
    };
    switch (type) {
    case vs_minus:
    case vs_plus:
        if (len < 0) {
            p = at(start);
            // The word takes over the quoting of the whole reference, which decides whether its
            // literal text may be split.
            int wf = (fl & ~(xf_word_quoted | xf_word_unquoted)) | xf_tilde |
                (quoted ? xf_word_quoted : xf_word_unquoted);
            end = main_pass(word, wf);
        } else {
            record();
        }
        break;
    case vs_assign:
    case vs_question:
        if (len < 0) {
            p = at(start);
            bool saved_kept = kept;
            int saved_fd = out_fd;
            // The word is to be stored or printed as plain text, so no marks are kept, and
            // streaming is off while it is assembled.
            kept = false;
            out_fd = -1;
            end = main_pass(word, 0);
            kept = saved_kept;
            out_fd = saved_fd;
            putc('\0');
            if (type == vs_question)
                unset_error(name, namelen, subtype, at(start));
            // Ranges noted while expanding the word describe text that is about to be overwritten.
            drop_regions_from(start);
            // assign_var copies the value to the heap before anything can
            // move the builder.
            assign_var(name, at(start), 0);
            p = at(start);
            // Read back through the variable, so the output has the marks and quoting that suit
            // the surrounding word.
            put_value(name, namelen, quoted, true);
        }
        record();
        break;
    case vs_length: {
        if (len < 0 && shell_opt(opt_nounset))
            unset_error(name, namelen, subtype, nullptr);
        char num[24];
        // full_len is the length before the colon and "+" adjustments; an unset parameter counts
        // as 0.
        int n = snprintf(num, sizeof num, "%ld", full_len < 0 ? 0L : full_len);
        p = at(start);
        p = sb_put(p, num, static_cast<size_t>(n));
        add_region(start, off(), region_ifs);
        break;
    }
    case vs_plain:
        if (len < 0 && shell_opt(opt_nounset))
            unset_error(name, namelen, subtype, nullptr);
        record();
        return word;
    default: // the trims
        if (full_len < 0) {
            if (shell_opt(opt_nounset))
                unset_error(name, namelen, subtype, nullptr);
            break;
        }
        {
            // The builder now holds the value, a NUL, the pattern and another NUL. trim() cuts the
            // value in place and moves p back to its end, which discards the pattern.
            size_t vend = off();
            putc('\0');
            size_t pat_start = off();
            bool saved_kept = kept;
            // The pattern needs its marks, so that quoted characters in it match literally.
            kept = true;
            end = main_pass(word, xf_pattern);
            kept = saved_kept;
            putc('\0');
            trim(start, vend, pat_start, type, quoted);
            drop_regions_from(start);
            // A quoted result may still hold the NUL bytes that separate the parameters of "$@",
            // so it gets the region kind that splits there and ignores IFS.
            if (simple || quoted)
                add_region(start, off(), quoted ? region_nul : region_ifs);
        }
        break;
    }
    // The word was not used, so it is skipped here together with its substitutions, which then do
    // not run.
    if (!end)
        return skip_form_word(word, &subs, true);
    return *end == mark_var_end ? end + 1 : end;
}

// Cuts the value at [start, vend) by the pattern at pat_start.
void Expander::trim(size_t start, size_t vend, size_t pat_start, int type, bool quoted)
{
    char* pat = prepare_for_matcher(at(pat_start), quoted);
    // A mark-free copy of the value, with the offset of each of its bytes.
    size_t vlen = vend - start;
    auto* u = static_cast<char*>(malloc(vlen + 1));
    auto* pos = static_cast<size_t*>(malloc((vlen + 1) * sizeof(size_t)));
    if (!u || !pos) {
        free(u);
        free(pos);
        free(pat);
        shell_out_of_memory();
    }
    const char* v = at(start);
    size_t n = 0;
    for (size_t i = 0; i < vlen; ++i) {
        // pos leads from the unmarked copy back to the marked value. A kept value of a, mark, *, b
        // gives u "a*b" and pos 0, 1, 3, 4, so a cut cannot separate a mark from its character.
        pos[n] = i; // the start of an escaped pair
        if (kept && v[i] == mark_escape && i + 1 < vlen)
            ++i;
        u[n++] = v[i];
    }
    pos[n] = vlen;
    u[n] = '\0';
    // Ends the copy at k for one match and then restores the byte.
    auto prefix_matches = [&](size_t k) {
        char saved = u[k];
        u[k] = '\0';
        bool m = fnmatch_prepared(pat, u);
        u[k] = saved;
        return m;
    };
    size_t cut_from = 0, cut_to = 0; // removed range in u
    bool found = false;
    // The scan direction decides between shortest and longest. For "a.b.c", the pattern "*." cuts
    // prefixes at 2 (leaving "b.c") or 4 ("c"), and ".*" cuts suffixes at 3 ("a.b") or 1 ("a").
    switch (type) {
    case vs_trim_l:
        for (size_t k = 0; k <= n && !found; ++k)
            if (prefix_matches(k)) {
                cut_to = k;
                found = true;
            }
        break;
    case vs_trim_l_max:
        // k counts down from n to 0 inclusive; testing before the decrement keeps the unsigned
        // index from wrapping inside the loop.
        for (size_t k = n + 1; k-- > 0 && !found;)
            if (prefix_matches(k)) {
                cut_to = k;
                found = true;
            }
        break;
    case vs_trim_r:
        for (size_t k = n + 1; k-- > 0 && !found;)
            if (fnmatch_prepared(pat, u + k)) {
                cut_from = k;
                cut_to = n;
                found = true;
            }
        break;
    default:
        for (size_t k = 0; k <= n && !found; ++k)
            if (fnmatch_prepared(pat, u + k)) {
                cut_from = k;
                cut_to = n;
                found = true;
            }
        break;
    }
    free(u);
    free(pat);
    char* base = at(start);
    if (!found) {
        // Without a match the value stays whole and just the pattern behind it is dropped.
        p = at(vend);
    } else if (type == vs_trim_l || type == vs_trim_l_max) {
        size_t from = pos[cut_to];
        // Source and destination overlap, hence memmove.
        memmove(base, base + from, vlen - from);
        p = base + (vlen - from);
    } else {
        p = base + pos[cut_from];
    }
    free(pos);
}

const char* Expander::tilde(const char* s, int fl)
{
    // s points at '~'.
    const char* q = s + 1;
    // The user name ends at a slash, at the end of a parameter word, or in an assignment at a
    // colon.
    while (*q && *q != '/' && *q != mark_var_end && !((fl & xf_assign) && *q == ':')) {
        // A quoted or expanded part in the name leaves the tilde literal. Returning s unchanged is
        // the sign for that throughout.
        if (*q == mark_escape || *q == mark_quote || *q == mark_var || *q == mark_cmdsub ||
            *q == mark_cmdsub_quoted || *q == mark_arith)
            return s;
        ++q;
    }
    const char* dir;
    if (q == s + 1) {
        dir = lookup_value("HOME");
    } else {
        size_t n = static_cast<size_t>(q - s - 1);
        char name[256];
        if (n >= sizeof name)
            return s;
        memcpy(name, s + 1, n);
        name[n] = '\0';
        struct passwd* pw = getpwnam(name);
        dir = pw ? pw->pw_dir : nullptr;
    }
    // With no known or a blank directory the "~" stays as typed.
    if (!dir || !*dir)
        return s;
    // Copied as quoted and without a region, so the directory is neither split nor used as a
    // pattern.
    copy_value(dir, strlen(dir), true);
    return q;
}

void Expander::command_substitution(bool quoted)
{
    CommandList* cl = subs;
    // The list advances even if the tree turns out to be empty, to stay in step with the marks.
    if (cl)
        subs = cl->next;
    if (!cl || !cl->tree)
        return;
    size_t start = off();
    int saved_fd = out_fd;
    out_fd = -1;
    CommandSubstitution cs = start_command_substitution(cl->tree);
    try {
        char buf[4096];
        for (;;) {
            ssize_t n = read(cs.fd, buf, sizeof buf);
            // A signal can cut the read short. check_interrupt may unwind; otherwise reading goes
            // on.
            if (n < 0 && errno == EINTR) {
                check_interrupt();
                continue;
            }
            if (n <= 0)
                break;
            copy_value(buf, static_cast<size_t>(n), quoted);
        }
    } catch (...) {
        // The pipe and the child are dealt with before the error travels on.
        finish_command_substitution(cs);
        out_fd = saved_fd;
        throw;
    }
    finish_command_substitution(cs);
    out_fd = saved_fd;
    char* b = at(start);
    // Trailing newlines of the output go, so "a\n\n" becomes "a". The bound keeps the loop from
    // eating text written before the substitution.
    while (p > b && p[-1] == '\n')
        --p;
    if (!quoted)
        add_region(start, off(), region_ifs);
}

void Expander::arithmetic()
{
    if (arith_open == 0)
        return;
    // From this offset the output holds the mark, the quoting flag and the expression, whose inner
    // expansions main_pass has already carried out. The result replaces them: 2+3 becomes 5.
    size_t start = arith_start[--arith_open];
    // Regions from those inner expansions would otherwise cover text that no longer exists.
    drop_regions_from(start);
    bool quoted = *at(start + 1) == '"';
    putc('\0');
    char* expr = at(start + 2);
    // The evaluator gets plain text, so the marks of kept mode are taken out first.
    if (kept)
        remove_quotes(expr, 0);
    arith_t v = arith_checked(expr);
    p = at(start);
    char num[16];
    int n = snprintf(num, sizeof num, "%ld", static_cast<long>(v));
    p = sb_put(p, num, static_cast<size_t>(n));
    if (!quoted)
        add_region(start, off(), region_ifs);
}

void Expander::flush_streamed()
{
    size_t n = off();
    // Short output waits, which saves system calls; expand_here_document writes the remainder.
    if (n < 1024)
        return;
    if (!out_failed && full_write(out_fd, sb_start(), n) < 0)
        out_failed = true;
    // Done after a failed write as well, so a long document does not pile up in memory. Earlier
    // offsets become invalid, which is why main_pass calls this just at its outermost level with
    // no arithmetic open.
    p = sb_start();
}

bool is_quoted_all_params(const char* s)
{
    // mark_var, plain quoted subtype, "@", "=", then the closing quote.
    return s[0] == mark_var && static_cast<unsigned char>(s[1]) == (vs_plain | vs_quoted) &&
        s[2] == '@' && s[3] == '=' &&
        (s[4] == mark_quote || (s[4] == mark_var_end && s[5] == mark_quote));
}

// Stops at the end of the text or at an unmatched mark_var_end and returns a pointer to that byte
// without consuming it. fl applies to this level, while the member flags describes the whole word.
const char* Expander::main_pass(const char* s, int fl)
{
    ++depth;
    bool inquotes = false;
    bool seen_eq = false;
    if (fl & xf_tilde) {
        // In the word of a quoted form the tilde arrives escaped; if it cannot be expanded, the
        // escape is left for the loop below.
        if ((fl & xf_word_quoted) && s[0] == mark_escape && s[1] == '~') {
            const char* t = tilde(s + 1, fl);
            if (t != s + 1)
                s = t;
        } else if (s[0] == '~')
            s = tilde(s, fl);
    }
    for (;;) {
        // A run of ordinary bytes.
        const char* r = s;
        for (;;) {
            char c = *r;
            if (c == '\0' || c == mark_quote || c == mark_escape || c == mark_var ||
                c == mark_cmdsub || c == mark_cmdsub_quoted || c == mark_arith ||
                c == mark_arith_end || c == mark_var_end)
                break;
            // In an assignment the first "=" and the colons stop the run, because a tilde may
            // follow them, as in `PATH=~/a:~/b`.
            if ((fl & xf_assign) && (c == ':' || (c == '=' && !seen_eq)))
                break;
            ++r;
        }
        if (r > s) {
            size_t start = off();
            p = sb_put(p, s, static_cast<size_t>(r - s));
            // Literal text in an unquoted form such as `${x:-a b}` is split too, unlike ordinary
            // literal text.
            if ((fl & xf_word_unquoted) && !inquotes)
                add_region(start, off(), region_ifs);
            s = r;
        }
        if (out_fd >= 0 && depth == 1 && arith_open == 0)
            flush_streamed();
        char c = *s;
        switch (c) {
        case '\0':
        case mark_var_end: --depth; return s;
        case '=':
        case ':':
            if (c == '=')
                seen_eq = true;
            putc(c);
            ++s;
            if (*s == '~')
                s = tilde(s, fl);
            break;
        case mark_quote:
            // Both quotes around "$@" are swallowed, so that with no parameters nothing remains
            // and no empty field appears.
            if (!inquotes && is_quoted_all_params(s + 1)) {
                s = parameter(s + 1, fl);
                if (*s == mark_quote)
                    ++s;
                break;
            }
            inquotes = !inquotes;
            // The kept mark also gives "" some length, which preserves it as a field.
            if (kept)
                putc(c);
            ++s;
            break;
        case mark_escape:
            ++s;
            if (!*s)
                break;
            if (kept) {
                p = sb_room(p, 2);
                *p++ = mark_escape;
            }
            putc(*s++);
            break;
        case mark_var: s = parameter(s, fl); break;
        case mark_cmdsub:
        case mark_cmdsub_quoted:
            command_substitution(c == mark_cmdsub_quoted);
            ++s;
            break;
        case mark_arith:
            // Noted before the mark is written, so that arithmetic() finds the mark and flag in
            // front of the expression.
            if (arith_open < 8)
                arith_start[arith_open++] = off();
            putc(c);
            ++s;
            if (*s)
                putc(*s++);
            break;
        case mark_arith_end:
            arithmetic();
            ++s;
            break;
        default: break;
        }
    }
}

// Splits the string [0, len) into fields at the regions.
void split_fields(Expander& x, char* str, size_t len, ArgList* fields)
{
    // Without regions nothing can be split: the text is one field, or none when it is empty.
    if (x.nregions == 0) {
        if (len > 0)
            arglist_append(fields, str);
        return;
    }
    const char* ifs = lookup_value("IFS");
    if (!ifs)
        ifs = " \t\n";
    // The test for zero is needed because strchr would find the terminator of ifs.
    auto is_ifs = [&](unsigned char c) { return c && strchr(ifs, c) != nullptr; };
    auto is_white = [&](unsigned char c) {
        return (c == ' ' || c == '\t' || c == '\n') && is_ifs(c);
    };
    size_t field = 0;
    bool last_nul = false;
    for (size_t ri = 0; ri < x.nregions; ++ri) {
        Region& r = x.regions[ri];
        last_nul = r.kind == region_nul;
        size_t i = r.start < field ? field : r.start;
        while (i < r.end) {
            // An escape and its character count as one unit. In an IFS region the escaped
            // character can still separate, since copy_value adds escapes to unquoted backslashes
            // as well.
            size_t w = str[i] == mark_escape && i + 1 < r.end ? 2 : 1;
            auto c = static_cast<unsigned char>(str[i + w - 1]);
            bool sep = r.kind != region_ifs ? (w == 1 && c == '\0') : is_ifs(c);
            if (!sep) {
                i += w;
                continue;
            }
            // IFS whitespace at the start of a field is skipped and makes no empty field, unlike
            // another IFS character.
            if ((r.kind == region_ifs && is_white(c) && i == field) ||
                (r.kind == region_nul_drop && i == field)) {
                i += w;
                field = i;
                continue;
            }
            str[i] = '\0';
            arglist_append(fields, str + field);
            bool white = is_white(c);
            i += w;
            if (r.kind == region_ifs) {
                // One separator is a run of whitespace with at most one other IFS character in it.
                // With IFS " :", "a : b" gives two fields, while "a::b" gives three, the middle
                // one empty.
                bool took_nonwhite = !white;
                while (i < r.end) {
                    size_t w2 = str[i] == mark_escape && i + 1 < r.end ? 2 : 1;
                    auto d = static_cast<unsigned char>(str[i + w2 - 1]);
                    if (is_white(d)) {
                        i += w2;
                    } else if (!took_nonwhite && is_ifs(d)) {
                        took_nonwhite = true;
                        i += w2;
                    } else {
                        break;
                    }
                }
            }
            field = i;
        }
    }
    // Leftover text is the last field. An empty one counts just after a final region_nul: the
    // parameters "a" and "" give "a" plus NUL, and the second field starts at the very end.
    if (field < len || (field == len && last_nul && x.regions[x.nregions - 1].end == len))
        arglist_append(fields, str + field);
}

} // namespace

void expand_word(ShellNode* word, ArgList* list, int flags)
{
    Expander x {};
    x.flags = flags;
    // Assignments are not in this set: their text comes out without marks and needs no removal
    // step.
    x.kept = flags & (xf_fields | xf_pattern | xf_redirect);
    x.subs = word->word.subs;
    x.out_fd = -1;
    x.p = sb_start();
    x.main_pass(word->word.text, flags);
    x.putc('\0');
    size_t len = x.off() - 1;
    // Committing protects the text from the scratch allocations that follow, and split_fields
    // returns pointers into it.
    char* str = sb_commit(x.p);
    // Without a list the word is expanded for its side effects.
    if (!list)
        return;
    if (flags & xf_fields) {
        ArgList fields;
        split_fields(x, str, len, &fields);
        for (ArgItem* f = fields.first; f; f = f->next)
            expand_pathname(f->text, list);
        return;
    }
    // A redirection target loses its marks but is not split. A pattern keeps them for
    // prepare_for_matcher.
    if (flags & xf_redirect)
        str = remove_quotes(str, 0);
    arglist_append(list, str);
}

void expand_words(ShellNode* words, ArgList* list, int flags)
{
    for (; words; words = words->word.next)
        expand_word(words, list, flags);
}

char* expand_pattern_text(ShellNode* word, int flags)
{
    ArgList l;
    expand_word(word, &l, flags | xf_pattern);
    // The flags must not include xf_fields, which can yield no field at all and leave first null.
    return l.first->text;
}

bool case_match(ShellNode* pattern, const char* subject)
{
    char* pat = expand_pattern_text(pattern, xf_tilde);
    // The prepared pattern is on the heap and is freed here, unlike pat, which is scratch memory.
    char* prepared = prepare_for_matcher(pat, false);
    bool m = fnmatch_prepared(prepared, subject);
    free(prepared);
    return m;
}

void expand_here_document(ShellNode* doc, int fd)
{
    ScratchScope scope;
    Expander x {};
    x.flags = 0;
    x.kept = false;
    x.subs = doc->word.subs;
    x.out_fd = fd;
    x.p = sb_start();
    // Full chunks go to fd during this call; what remains in the builder is written below, unless
    // an earlier write failed.
    x.main_pass(doc->word.text, 0);
    size_t n = x.off();
    if (n && !x.out_failed)
        full_write(fd, sb_start(), n);
}
