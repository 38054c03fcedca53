// The line editor's completion: which word the cursor ends, what kind of
// name it is, the names that begin with it, and how they are quoted.
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "lineedit_internal.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

namespace {

// One character of the line before the cursor, after quote removal.
struct marked {
    char c;
    bool quoted;
    int pos; // its place in the line
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Drops the first n of the count characters.
void drop(marked* m, int* count, int n)
{
    if (n <= 0)
        return;
    if (n > *count)
        n = *count;
    memmove(m, m + n, (size_t)(*count - n) * sizeof *m);
    *count -= n;
}

void add_candidate(le_candidates* c, const char* dir, const char* name, bool slash)
{
    if (c->count == c->cap) {
        c->cap = c->cap ? c->cap * 2 : 16;
        c->items = (char**)xrealloc(c->items, (size_t)c->cap * sizeof(char*));
    }
    size_t dl = strlen(dir), nl = strlen(name);
    char* s = (char*)xmalloc(dl + nl + 2);
    memcpy(s, dir, dl);
    memcpy(s + dl, name, nl);
    if (slash)
        s[dl + nl++] = '/';
    s[dl + nl] = '\0';
    c->items[c->count++] = s;
}

// Every entry of the directory that begins with prefix; shown is what goes
// before the name in a candidate.
void scan_dir(
    const char* dir, const char* shown, const char* prefix, le_kind kind, le_candidates* c)
{
    DIR* d = opendir(*dir ? dir : ".");
    if (!d)
        return;
    size_t plen = strlen(prefix);
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strncmp(name, prefix, plen) != 0)
            continue;
        if (plen == 0 && name[0] == '.')
            continue;
        char* path = concat_path_file(*dir ? dir : ".", name);
        struct stat st;
        int r = stat(path, &st);
        free(path);
        if (r != 0)
            continue;
        bool is_dir = S_ISDIR(st.st_mode);
        if (kind == LE_DIRECTORY && !is_dir)
            continue;
        add_candidate(c, shown, name, is_dir);
    }
    closedir(d);
}

int compare_texts(const void* a, const void* b)
{
    return strcmp(*(char* const*)a, *(char* const*)b);
}

} // namespace

void le_find_word(const char* line, int cursor, le_word* w)
{
    // Quote removal, keeping where each character stood.
    marked* m = (marked*)xmalloc((size_t)(cursor + 1) * sizeof(marked));
    int n = 0;
    char in_quote = 0;
    for (int i = 0; i < cursor; i++) {
        char c = line[i];
        if (c == '\\' && in_quote != '\'' && i + 1 < cursor) {
            i++;
            m[n++] = {line[i], true, i};
            continue;
        }
        if (in_quote) {
            bool closing = c == in_quote;
            if (closing)
                in_quote = 0;
            m[n++] = {c, !closing && c != '$', i};
            continue;
        }
        if (c == '"' || c == '\'')
            in_quote = c;
        m[n++] = {c, false, i};
    }

    // Only the last command of a list or pipeline counts.
    for (int i = n - 1; i >= 0; i--) {
        if (m[i].quoted)
            continue;
        char c = m[i].c;
        char before = i > 0 && !m[i - 1].quoted ? m[i - 1].c : 0;
        if (c == ';' || (c == '&' && before != '<' && before != '>') ||
            (c == '|' && before != '>')) {
            drop(m, &n, i + 1);
            break;
        }
    }
    // Text between back quotes goes; an open back quote takes all before it.
    for (int i = 0; i < n; i++) {
        if (m[i].quoted || m[i].c != '`')
            continue;
        int j = i + 1;
        while (j < n && (m[j].quoted || m[j].c != '`'))
            j++;
        if (j == n) {
            drop(m, &n, i + 1);
            break;
        }
        memmove(m + i, m + j + 1, (size_t)(n - j - 1) * sizeof *m);
        n -= j + 1 - i;
        i--;
    }
    // Up to the last "(" or "{"; then, for each one dropped, up to the
    // closing one that follows (so a finished "$(...)" disappears).
    int last_open = -1;
    for (int i = 0; i < n; i++)
        if (!m[i].quoted && (m[i].c == '(' || m[i].c == '{'))
            last_open = i;
    if (last_open >= 0) {
        int parens = 0, braces = 0;
        for (int i = 0; i <= last_open; i++) {
            if (!m[i].quoted && m[i].c == '(')
                parens++;
            if (!m[i].quoted && m[i].c == '{')
                braces++;
        }
        drop(m, &n, last_open + 1);
        for (int k = 0; k < parens + braces; k++) {
            char close = k < parens ? ')' : '}';
            int i = 0;
            while (i < n && (m[i].quoted || m[i].c != close))
                i++;
            if (i < n)
                drop(m, &n, i + 1);
        }
    }
    int lead = 0;
    while (lead < n && !m[lead].quoted && is_blank(m[lead].c))
        lead++;
    drop(m, &n, lead);

    // The kind: a command name until a blank or a redirection follows it;
    // directories only after "cd ".
    w->kind = LE_COMMAND;
    for (int i = 0; i < n; i++) {
        if (!m[i].quoted && (is_blank(m[i].c) || m[i].c == '<' || m[i].c == '>')) {
            bool cd = i == 2 && m[0].c == 'c' && m[1].c == 'd' && is_blank(m[i].c);
            w->kind = cd ? LE_DIRECTORY : LE_FILE;
            break;
        }
    }

    int from = 0;
    for (int i = n - 1; i >= 0; i--) {
        char c = m[i].c;
        if (!m[i].quoted && (is_blank(c) || c == '&' || c == '<' || c == '>' || c == '|')) {
            from = i + 1;
            break;
        }
    }
    while (from < n && !m[from].quoted && (m[from].c == '"' || m[from].c == '\''))
        from++;
    w->start = from < n ? m[from].pos : cursor;
    int len = 0;
    for (int i = from; i < n && len < LE_COMPLETION_MAX; i++)
        w->text[len++] = m[i].c;
    w->text[len] = '\0';
    free(m);
}

void le_collect(const le_word& w, const char* path, le_candidates* c)
{
    const char* slash = strrchr(w.text, '/');
    if (slash) {
        size_t dl = (size_t)(slash - w.text) + 1;
        char* dir = (char*)xmalloc(dl + 1);
        memcpy(dir, w.text, dl);
        dir[dl] = '\0';
        scan_dir(dir, dir, slash + 1, w.kind, c);
        free(dir);
    } else if (w.kind == LE_COMMAND) {
        // Each directory of the search path; an empty entry (or an empty or
        // unset path) is the current directory.
        const char* p = path ? path : "";
        for (;;) {
            const char* end = strchr(p, ':');
            size_t l = end ? (size_t)(end - p) : strlen(p);
            char* dir = (char*)xmalloc(l + 1);
            memcpy(dir, p, l);
            dir[l] = '\0';
            scan_dir(dir, "", w.text, w.kind, c);
            free(dir);
            if (!end)
                break;
            p = end + 1;
        }
    } else {
        scan_dir("", "", w.text, w.kind, c);
    }
    if (c->count > 1)
        qsort(c->items, (size_t)c->count, sizeof(char*), compare_texts);
    int k = 0;
    for (int i = 0; i < c->count; i++) {
        if (k > 0 && strcmp(c->items[k - 1], c->items[i]) == 0)
            free(c->items[i]);
        else
            c->items[k++] = c->items[i];
    }
    c->count = k;
}

void le_free_candidates(le_candidates* c)
{
    for (int i = 0; i < c->count; i++)
        free(c->items[i]);
    free(c->items);
    *c = {};
}

char* le_quote(const char* text)
{
    static const char special[] = " `\"#$%^&*()=+{}[]:;'|\\<>";
    char* q = (char*)xmalloc(strlen(text) * 2 + 1);
    char* o = q;
    for (; *text; text++) {
        if (strchr(special, *text))
            *o++ = '\\';
        *o++ = *text;
    }
    *o = '\0';
    return q;
}
