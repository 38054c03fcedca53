// Command lookup: the 31-chain hash table of found commands, the PATH walk
// with its "%builtin" and "%func" entries, and the table's upkeep after PATH
// changes and directory changes.
#include "base.h"
#include "builtins.h"
#include "state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Resolves a command name to a function, a builtin or a position in PATH, and caches the answer in
// the chains of shell_exec. locate_command asks hash_find first and, without a usable entry, walks
// the path with path_next, storing an external command as an entry index instead of a full name.
// Such indexes fit one PATH value only, so path_changed must run while path_value still gives the
// old one. After a directory change hash_after_cd merely marks entries, and the next
// locate_command confirms, replaces or drops them.
ExecState* shell_exec;

namespace {

// Adds every byte to 16 times the first one and reduces the sum to a chain number: "ls" gives 108
// * 16 + 108 + 115 = 1951, which is chain 29 of 31.
unsigned command_hash(const char* name)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    unsigned h = unsigned(*p) << 4;
    while (*p)
        h += *p++;
    return ((h & 0xffff) & 0x7fff) % hash_chain_count;
}

bool starts_with(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Removes the entries for which DROP says so.
template<typename F>
void hash_remove_if(F drop)
{
    hold_interrupts();
    for (HashedCommand*& head : shell_exec->chains) {
        // pp addresses the link leading to the current entry, so heads and inner entries are
        // unlinked alike; after a removal it already leads to the next entry.
        HashedCommand** pp = &head;
        while (HashedCommand* e = *pp) {
            if (drop(e)) {
                *pp = e->link;
                if (e->kind == ck_function)
                    release_function_body(e->u.func);
                free(e);
            } else {
                pp = &e->link;
            }
        }
    }
    release_interrupts();
}

const char* current_path()
{
    return path_value();
}

// Reads FILE as commands (a "%func" PATH entry).
void read_function_file(const char* file)
{
    open_input_file(file, oif_push);
    try {
        read_eval_loop(false);
    } catch (...) {
        pop_input();
        throw;
    }
    pop_input();
}

} // namespace

// On a hit prev_out receives the link that leads to the entry, on a miss the null link at the
// chain's end. hash_add and hash_delete write through it and need no second search.
HashedCommand* hash_find(const char* name, HashedCommand*** prev_out)
{
    HashedCommand** pp = &shell_exec->chains[command_hash(name)];
    while (*pp && strcmp((*pp)->name, name) != 0)
        pp = &(*pp)->link;
    if (prev_out)
        *prev_out = pp;
    return *pp;
}

// An existing entry comes back untouched, a new one as external with index -1, so the caller has
// to set kind, value and rehash in either case.
HashedCommand* hash_add(const char* name)
{
    HashedCommand** pp;
    HashedCommand* e = hash_find(name, &pp);
    if (e)
        return e;
    size_t n = strlen(name);
    e = static_cast<HashedCommand*>(shell_malloc(sizeof(HashedCommand) + n));
    memcpy(e->name, name, n + 1);
    e->link = nullptr;
    e->kind = ck_external;
    e->rehash = false;
    e->u.index = -1;
    *pp = e;
    return e;
}

void hash_delete(const char* name)
{
    HashedCommand** pp;
    HashedCommand* e = hash_find(name, &pp);
    if (!e)
        return;
    hold_interrupts();
    *pp = e->link;
    if (e->kind == ck_function)
        release_function_body(e->u.func);
    free(e);
    release_interrupts();
}

void hash_delete_externals()
{
    bool builtins = shell_exec->builtin_location >= 0;
    hash_remove_if([builtins](HashedCommand* e) {
        return e->kind == ck_external || (builtins && e->kind == ck_builtin);
    });
}

// Splits off one entry and returns the start of the next, or null after the last. With
// "/bin:%builtin" and "ls" the first call gives "/bin/ls" and a null opt, the second gives "ls"
// with opt at "builtin". An empty entry yields the bare name, hence the current directory.
const char* path_next(const char* path, const char* name, char** full, const char** opt)
{
    if (!path)
        return nullptr;
    const char* end = path;
    while (*end && *end != ':' && *end != '%')
        end++;
    size_t dl = size_t(end - path);
    size_t nl = strlen(name);
    char* f = static_cast<char*>(scratch_alloc(dl + nl + 2));
    memcpy(f, path, dl);
    char* o = f + dl;
    if (dl && f[dl - 1] != '/')
        *o++ = '/';
    memcpy(o, name, nl + 1);
    *full = f;
    *opt = nullptr;
    if (*end == '%') {
        *opt = end + 1;
        while (*end && *end != ':')
            end++;
    }
    return *end == ':' ? end + 1 : nullptr;
}

void locate_command(const char* name, CommandResult* result, int action, const char* path)
{
    if (strchr(name, '/')) {
        struct stat st;
        result->kind = ck_external;
        result->u.index = -1;
        if ((action & la_stat_slash) && stat(name, &st) != 0)
            result->kind = ck_unknown;
        return;
    }
    const char* pathval = current_path();
    if (path != pathval && strcmp(path, pathval) != 0) {
        action |= la_other_path;
        if (strstr(path, "%builtin"))
            action |= la_path_builtin;
    }
    bool update = true;
    HashedCommand* e = hash_find(name);
    if (e) {
        // A cached answer is no use if functions are to be skipped, if the other path places
        // %builtin itself, or if the index counts entries of a different path. It remains right
        // for ordinary lookups, so update is cleared to leave it alone.
        bool excluded = (e->kind == ck_function && (action & la_skip_functions)) ||
            (e->kind == ck_builtin && (action & la_path_builtin)) ||
            (e->kind == ck_external && (action & la_other_path));
        if (excluded) {
            e = nullptr;
            update = false;
        } else if (!e->rehash) {
            result->kind = e->kind;
            result->u.index = 0;
            if (e->kind == ck_function)
                result->u.func = e->u.func;
            else if (e->kind == ck_builtin)
                result->u.builtin = e->u.builtin;
            else
                result->u.index = e->u.index;
            return;
        }
    }

    const BuiltinEntry* b = find_builtin(name);
    auto found_builtin = [&]() {
        if (update) {
            hold_interrupts();
            HashedCommand* h = hash_add(name);
            h->kind = ck_builtin;
            h->u.builtin = b;
            h->rehash = false;
            release_interrupts();
        }
        result->kind = ck_builtin;
        result->u.builtin = b;
    };
    if (b) {
        // Regular builtins win over any path. The others are taken at once if %builtin is absent
        // or, in the shell's own PATH, comes first; otherwise the walk must reach %builtin before
        // finding a file.
        bool take = (builtin_flags(b) & bf_regular) ||
            ((action & la_other_path) ? !(action & la_path_builtin)
                                      : shell_exec->builtin_location <= 0);
        if (take) {
            found_builtin();
            return;
        }
    }

    int prev = -1;
    if (e && e->rehash)
        prev = e->kind == ck_builtin ? shell_exec->builtin_location : e->u.index;
    int err = ENOENT;
    int idx = -1;
    const char* p = path;
    while (p) {
        char* full;
        const char* opt;
        p = path_next(p, name, &full, &opt);
        idx++;
        bool func_entry = false;
        if (opt) {
            if (starts_with(opt, "builtin")) {
                if (b) {
                    found_builtin();
                    return;
                }
                continue;
            }
            if (!starts_with(opt, "func") || (action & la_skip_functions))
                continue;
            func_entry = true;
        }
        // Absolute entries mean the same after a directory change. With a stale index of 2 and
        // only entry 1 relative, entry 0 is passed over, entry 1 is tested with stat, and entry 2
        // is accepted without it.
        if (full[0] == '/' && idx <= prev && !func_entry) {
            if (idx < prev)
                continue;
            // the stale entry's own directory: still valid
            e->rehash = false;
            result->kind = ck_external;
            result->u.index = idx;
            return;
        }
        struct stat st;
        if (stat(full, &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                err = errno;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            err = EACCES;
            continue;
        }
        if (func_entry) {
            read_function_file(full);
            // The file must have defined a function of exactly this name; shell_error must not
            // return, as f is used right after.
            HashedCommand* f = hash_find(name);
            if (!f || f->kind != ck_function)
                shell_error("%s not defined in %s", name, full);
            result->kind = ck_function;
            result->u.func = f->u.func;
            return;
        }
        if (update) {
            hold_interrupts();
            HashedCommand* h = hash_add(name);
            if (h->kind == ck_function)
                release_function_body(h->u.func);
            h->kind = ck_external;
            h->u.index = idx;
            h->rehash = false;
            release_interrupts();
        }
        result->kind = ck_external;
        result->u.index = idx;
        return;
    }
    if (e && e->rehash)
        hash_delete(name);
    if (action & la_report)
        shell_warning(
            "%s: %s", name, err == ENOENT || err == ENOTDIR ? "not found" : strerror(err));
    result->kind = ck_unknown;
}

// Drops entries from the first differing position on. Going from "/bin:/usr/bin" to "/bin:/opt",
// the texts part in entry 1, so commands found in /bin keep their index 0.
void path_changed(const char* new_value)
{
    const char* o = current_path();
    const char* n = new_value;
    int idx = 0;
    int first_change = 9999;
    int new_builtin = -1;
    bool differed = false;
    for (;;) {
        if (!differed && *o != *n) {
            first_change = idx;
            // One value merely continues with another entry: from "/bin" to "/bin:/opt" entry 0 is
            // unchanged, and the change starts at 1.
            if ((*o == 0 && *n == ':') || (*o == ':' && *n == 0))
                first_change++;
            differed = true;
        }
        if (*n == 0)
            break;
        if (*n == '%' && new_builtin < 0 && starts_with(n + 1, "builtin"))
            new_builtin = idx;
        if (*n == ':')
            idx++;
        n++;
        if (!differed)
            o++;
    }
    ExecState* es = shell_exec;
    // A %builtin that appears is compared by its new position, since directories before it may now
    // hide cached builtins. When it vanishes, all cached externals and builtins go.
    if (es->builtin_location < 0 && new_builtin >= 0)
        es->builtin_location = new_builtin;
    else if (es->builtin_location >= 0 && new_builtin < 0)
        first_change = 0;
    int bl = es->builtin_location;
    hash_remove_if([first_change, bl](HashedCommand* e) {
        return (e->kind == ck_external && e->u.index >= first_change) ||
            (e->kind == ck_builtin && bl >= first_change);
    });
    es->builtin_location = new_builtin;
}

// Relative entries now name other directories. Builtins that are not regular need a new check only
// if %builtin is not first, because a directory before it may now supply the name.
void hash_after_cd()
{
    int bl = shell_exec->builtin_location;
    for (HashedCommand* head : shell_exec->chains)
        for (HashedCommand* e = head; e; e = e->link)
            if (e->kind == ck_external ||
                (e->kind == ck_builtin && !(builtin_flags(e->u.builtin) & bf_regular) && bl > 0))
                e->rehash = true;
}

void hash_list()
{
    const char* path = current_path();
    for (HashedCommand* head : shell_exec->chains)
        for (HashedCommand* e = head; e; e = e->link) {
            if (e->kind != ck_external)
                continue;
            const char* p = path;
            char* full = e->name;
            const char* opt;
            for (int idx = 0; p && idx <= e->u.index; idx++)
                p = path_next(p, e->name, &full, &opt);
            out_printf("%s%s\n", full, e->rehash ? "*" : "");
        }
}
