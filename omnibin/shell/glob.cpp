// Quote removal, pattern preparation for the matcher, and path name
// expansion: a walk of the directories component by component with
// fnmatch, the matches sorted by strcmp.
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include "base.h"
#include "expand_private.h"
#include "vars.h"

// In-place removal works because every mark dropped only shortens the text, so the write position
// never passes the read position.
char* remove_quotes(char* text, int options)
{
    // This branch ignores rq_copy: the result is a new scratch string and text stays unchanged.
    if (options & rq_for_matcher) {
        char* prepared = prepare_for_matcher(text, options & rq_start_unquoted);
        char* s = scratch_strdup(prepared);
        free(prepared);
        return s;
    }
    char* p = text;
    while (*p && *p != mark_escape && *p != mark_quote)
        ++p;
    // Text without marks is returned as is, even under rq_copy, so a caller can't assume it got a
    // separate buffer.
    if (!*p)
        return text;
    char* out;
    if (options & rq_copy) {
        out = scratch_strdup(text);
        p = out + (p - text);
        text = out;
    }
    char* q = p;
    while (*p) {
        if (*p == mark_quote) {
            ++p;
            continue;
        }
        // The byte after an escape mark is copied without being examined, so an escaped mark byte
        // survives as data.
        if (*p == mark_escape) {
            ++p;
            if (!*p)
                break;
        }
        *q++ = *p++;
    }
    *q = '\0';
    return text;
}

char* prepare_for_matcher(const char* text, bool start_outside)
{
    size_t n = strlen(text);
    // An input byte yields at most two output bytes, counting the backslash that may be added at
    // the end; one more holds the terminator.
    auto* out = static_cast<char*>(shell_malloc(2 * n + 1));
    char* o = out;
    bool inquotes = false;
    bool protect = false; // the previous byte was a literal backslash
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c == mark_quote) {
            inquotes = !inquotes;
            continue;
        }
        if (c == mark_escape) {
            c = *++p;
            if (!c)
                break;
            bool quoted = !start_outside || inquotes;
            if (!quoted && c == '\\') {
                // Outside its own quotes, a quoted reference's pattern keeps
                // "\X" as an escape of X; a backslash before anything else
                // is a literal one.
                if (p[1] == mark_escape && p[2] && p[2] != '\\' && !protect) {
                    *o++ = '\\';
                    protect = true;
                    continue;
                }
                quoted = true;
            }
            // No backslash goes before a slash, because walk cuts the pattern at each slash and
            // would leave it dangling at a component's end. None is added after an active
            // backslash either: a second one would turn \* into \\*, a literal backslash followed
            // by a wildcard.
            if (quoted && c != '/' && !protect)
                *o++ = '\\';
            *o++ = c;
            protect = false;
            continue;
        }
        *o++ = c;
        protect = c == '\\' && !protect;
    }
    // A backslash with nothing after it to quote stands for itself.
    size_t run = 0;
    for (char* b = o; b > out && b[-1] == '\\'; --b)
        ++run;
    if (run % 2)
        *o++ = '\\';
    *o = '\0';
    return out;
}

bool fnmatch_prepared(const char* pattern, const char* subject)
{
    return fnmatch(pattern, subject, 0) == 0;
}

namespace {

// Whether a component [p, end) of a prepared pattern has a meta character.
bool component_has_meta(const char* p, const char* end)
{
    for (; p < end; ++p) {
        if (*p == '\\') {
            if (p + 1 < end)
                ++p;
            continue;
        }
        if (*p == '*' || *p == '?')
            return true;
        // A bracket counts only if it is closed. A ] right after [ or [! is a member of the set,
        // so [] is plain text but []a] is a pattern. After an unclosed bracket the outer loop goes
        // on, so [a* still counts through its star.
        if (*p == '[') {
            const char* q = p + 1;
            if (q < end && *q == '!')
                ++q;
            if (q < end && *q == ']')
                ++q;
            for (; q < end; ++q) {
                if (*q == '\\' && q + 1 < end) {
                    ++q;
                    continue;
                }
                if (*q == ']')
                    return true;
            }
        }
    }
    return false;
}

struct Match {
    Match* next;
    char* name;
};

// State shared by all levels of the recursion. buf holds the path built so far and may move when
// it grows, so the methods pass lengths rather than pointers into it. The matches live on the
// scratch stack and outlast buf.
struct Walk {
    char* buf;
    size_t cap;
    Match* matches;
    bool stop;

    void reserve(size_t n)
    {
        if (n <= cap)
            return;
        while (cap < n)
            cap *= 2;
        buf = static_cast<char*>(shell_realloc(buf, cap));
    }
    void add(size_t len)
    {
        auto* m = static_cast<Match*>(scratch_alloc(sizeof(Match)));
        m->name = scratch_strndup(buf, len);
        m->next = matches;
        matches = m;
    }
    // Appends [p, end) with backslashes removed at len; returns the new length.
    size_t append_plain(size_t len, const char* p, const char* end)
    {
        // The two spare bytes are for the slash or terminator that walk stores after the
        // component.
        reserve(len + static_cast<size_t>(end - p) + 2);
        for (; p < end; ++p) {
            if (*p == '\\' && p + 1 < end)
                ++p;
            buf[len++] = *p;
        }
        return len;
    }

    void walk(size_t len, const char* pat)
    {
        // Copy the leading components that have no meta character.
        for (;;) {
            const char* end = strchr(pat, '/');
            const char* cend = end ? end : pat + strlen(pat);
            if (component_has_meta(pat, cend))
                break;
            len = append_plain(len, pat, cend);
            if (!end) {
                struct stat st;
                buf[len] = '\0';
                if (lstat(buf, &st) == 0)
                    add(len);
                return;
            }
            buf[len++] = '/';
            pat = end + 1;
        }
        const char* end = strchr(pat, '/');
        size_t clen = end ? static_cast<size_t>(end - pat) : strlen(pat);
        char* comp = static_cast<char*>(shell_malloc(clen + 1));
        memcpy(comp, pat, clen);
        comp[clen] = '\0';
        buf[len] = '\0';
        // An empty prefix reads the current directory, yet matches are stored without a leading
        // ./.
        DIR* d = opendir(len ? buf : ".");
        if (!d) {
            free(comp);
            return;
        }
        // fnmatch without flags lets * match a leading dot, so hidden names are filtered here
        // unless the pattern itself starts with a dot, plain or escaped.
        bool dot_ok = comp[0] == '.' || (comp[0] == '\\' && comp[1] == '.');
        while (struct dirent* e = readdir(d)) {
            if (interrupt_pending) {
                stop = true;
                break;
            }
            if (e->d_name[0] == '.' && !dot_ok)
                continue;
            if (fnmatch(comp, e->d_name, 0) != 0)
                continue;
            size_t nl = strlen(e->d_name);
            reserve(len + nl + 2);
            // Deeper levels write only beyond len, so the prefix is still intact for the next
            // entry.
            memcpy(buf + len, e->d_name, nl);
            if (!end) {
                add(len + nl);
            } else {
                buf[len + nl] = '/';
                walk(len + nl + 1, end + 1);
                // Each level leaves its loop normally, so its directory and component copy are
                // released before the interrupt is handled in expand_pathname.
                if (stop)
                    break;
            }
        }
        closedir(d);
        free(comp);
    }
};

Match* merge_sort(Match* list)
{
    if (!list || !list->next)
        return list;
    Match *a = nullptr, *b = nullptr;
    // Split by alternation.
    bool left = true;
    while (list) {
        Match* n = list->next;
        if (left) {
            list->next = a;
            a = list;
        } else {
            list->next = b;
            b = list;
        }
        left = !left;
        list = n;
    }
    a = merge_sort(a);
    b = merge_sort(b);
    Match head {nullptr, nullptr};
    Match* t = &head;
    while (a && b) {
        if (strcmp(a->name, b->name) <= 0) {
            t->next = a;
            a = a->next;
        } else {
            t->next = b;
            b = b->next;
        }
        t = t->next;
    }
    t->next = a ? a : b;
    return head.next;
}

// A cheap first test: a lone [ passes here, and component_has_meta later treats it as plain text.
bool has_unquoted_meta(const char* s)
{
    for (; *s; ++s) {
        if (*s == mark_escape) {
            if (!*++s)
                break;
            continue;
        }
        if (*s == '*' || *s == '?' || *s == '[')
            return true;
    }
    return false;
}

} // namespace

void expand_pathname(char* field, ArgList* list)
{
    if ((shell_vars && shell_opt(opt_noglob)) || !has_unquoted_meta(field)) {
        arglist_append(list, remove_quotes(field, 0));
        return;
    }
    char* pat = prepare_for_matcher(field, false);
    size_t n = strlen(pat);
    Walk w {static_cast<char*>(shell_malloc(n > 2048 ? n + 1 : 2048)), n > 2048 ? n + 1 : 2048,
        nullptr, false};
    try {
        w.walk(0, pat);
    } catch (...) {
        // Free w.buf, not the block first allocated, since reserve may have replaced it.
        free(w.buf);
        free(pat);
        throw;
    }
    free(w.buf);
    free(pat);
    if (!w.matches) {
        // field still has its marks because the pattern was a separate copy, so an unmatched *.c
        // yields *.c itself.
        arglist_append(list, remove_quotes(field, 0));
    } else {
        for (Match* m = merge_sort(w.matches); m; m = m->next)
            arglist_append(list, m->name);
    }
    // Checked last, once the heap buffers are freed.
    if (w.stop)
        check_interrupt();
}
