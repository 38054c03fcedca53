// Builtins over the process: cd and pwd with logical and physical paths,
// umask, ulimit and times.
#include "base.h"
#include "builtins.h"
#include "state.h"

#include "filetree.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

namespace {

// Changes and reports process-wide settings: the working directory, file creation mask, resource
// limits and CPU times. cd picks a directory, through CDPATH if needed, resolves it by text unless
// -P is given, calls chdir(), and then updates shell_start and the PWD variables. pwd reads those
// stored paths and fills in the physical one when cd has left it null. Options are read before
// operands, and bad input leaves through shell_error().
bool is_dir(const char* p)
{
    struct stat st;
    return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

// Logical path of TARGET relative to BASE (components "." and ".." resolved
// by text).  A scratch text.
char* logical_path(const char* base, const char* target)
{
    // Room for both texts, a joining slash, the terminator and one spare byte.
    size_t n = strlen(base) + strlen(target) + 3;
    char* out = static_cast<char*>(scratch_alloc(n));
    size_t len = 0;
    // The length of the leading slashes that ".." and the trimming must not remove.
    size_t root = 1;
    const char* p = target;
    if (target[0] == '/') {
        out[len++] = '/';
        // Exactly two leading slashes are kept as a distinct root, while three or more collapse to
        // one.
        if (target[1] == '/' && target[2] != '/') {
            out[len++] = '/';
            root = 2;
        }
    } else {
        strcpy(out, base);
        len = strlen(out);
        root = (base[0] == '/' && base[1] == '/' && base[2] != '/') ? 2 : 1;
    }
    out[len] = 0;
    while (*p) {
        while (*p == '/')
            p++;
        const char* e = p;
        while (*e && *e != '/')
            e++;
        size_t cl = size_t(e - p);
        if (cl == 0)
            break;
        if (cl == 1 && p[0] == '.') {
        } else if (cl == 2 && p[0] == '.' && p[1] == '.') {
            // Drops trailing slashes, then the last name, then the slash before it: "/usr/lib"
            // becomes "/usr", and a following "bin" gives "/usr/bin". At the root the length stays
            // put, so "/.." is "/".
            while (len > root && out[len - 1] == '/')
                len--;
            while (len > root && out[len - 1] != '/')
                len--;
            while (len > root && out[len - 1] == '/')
                len--;
        } else {
            // No slash is added when the text already ends in one, as it does at the root.
            if (len == 0 || out[len - 1] != '/')
                out[len++] = '/';
            memcpy(out + len, p, cl);
            len += cl;
        }
        out[len] = 0;
        p = e;
    }
    while (len > root && out[len - 1] == '/')
        len--;
    if (len == 0)
        out[len++] = '/';
    out[len] = 0;
    return out;
}

// Replaces a heap string owned by the slot. The copy is made before the old text is freed, so
// value may point into that text, and the slot stays valid if shell_strdup() unwinds.
void set_dir(char** slot, const char* value)
{
    char* old = *slot;
    *slot = shell_strdup(value);
    free(old);
}

// One limit: its option letter, the setrlimit() resource, the label for -a, and the unit by which
// typed values are multiplied and printed ones divided.
struct LimitRow {
    char letter;
    int resource;
    const char* name;
    int unit;
};

// The order matters: -a prints in it, and ulimit_main() takes index 1, the file size, as its
// default. A new letter must also be added to the option string there.
constexpr LimitRow limit_rows[] = {
    {'t', RLIMIT_CPU, "time(seconds)", 1},
    {'f', RLIMIT_FSIZE, "file(blocks)", 512},
    {'d', RLIMIT_DATA, "data(kb)", 1024},
    {'s', RLIMIT_STACK, "stack(kb)", 1024},
    {'c', RLIMIT_CORE, "coredump(blocks)", 512},
    {'m', RLIMIT_RSS, "memory(kb)", 1024},
    {'l', RLIMIT_MEMLOCK, "locked memory(kb)", 1024},
    {'p', RLIMIT_NPROC, "process", 1},
    {'n', RLIMIT_NOFILE, "nofiles", 1},
    {'v', RLIMIT_AS, "vmemory(kb)", 1024},
    {'w', RLIMIT_LOCKS, "locks", 1},
};

// Infinity is tested before dividing, since it is a marker and not an amount. Other values round
// down: 1000 bytes in units of 512 print as 1.
void print_limit(rlim_t v, int unit)
{
    if (v == RLIM_INFINITY)
        out_printf("unlimited\n");
    else
        out_printf("%lld\n", static_cast<long long>(v / rlim_t(unit)));
}

} // namespace

int cd_main(int, char** argv)
{
    StartState* ss = shell_start;
    bool physical = false;
    int c;
    while ((c = next_builtin_option("LP")) != 0)
        physical = c == 'P';
    char** args = builtin_args();
    const char* target = args[0];
    bool print = false;
    if (!target) {
        // An unset HOME becomes an empty target, which is treated as "." further down.
        target = lookup_for_builtin("HOME");
        if (!target)
            target = "";
    } else if (strcmp(target, "-") == 0) {
        target = lookup_for_builtin("OLDPWD");
        if (!target)
            target = "";
        print = true;
    }
    (void)argv;
    // Paths built below live on the scratch stack and are released on return or unwinding;
    // set_dir() makes heap copies of what must last.
    ScratchScope scope;
    const char* dir = target;
    // Targets starting with a slash, or whose first component is "." or "..", bypass CDPATH. A
    // name such as ".config" does not.
    bool plain = target[0] == '/' || (target[0] == '.' && (target[1] == '/' || !target[1])) ||
        (target[0] == '.' && target[1] == '.' && (target[2] == '/' || !target[2]));
    if (!plain) {
        const char* t = *target ? target : ".";
        const char* cdpath = lookup_for_builtin("CDPATH");
        if (cdpath) {
            const char* p = cdpath;
            dir = nullptr;
            while (p) {
                char* full;
                const char* opt;
                // The entry's start is remembered because path_next() moves p. A hit through a
                // non-empty entry prints the new directory; with CDPATH ":/src", a hit in the
                // empty first entry stays silent.
                const char* start = p;
                p = path_next(p, t, &full, &opt);
                if (is_dir(full)) {
                    dir = full;
                    if (*start != ':' && *start)
                        print = true;
                    break;
                }
            }
            if (!dir)
                shell_error("can't cd to %s", target);
        } else {
            dir = t;
        }
    }
    const char* newdir = dir;
    if (!physical) {
        // Without a known logical directory a relative target stays relative, and getcwd()
        // supplies the full path after the move.
        const char* base = ss->logical_dir && *ss->logical_dir ? ss->logical_dir : nullptr;
        if (dir[0] == '/' || base)
            newdir = logical_path(base ? base : "/", dir);
    }
    // Nothing has been recorded yet, so a failed chdir() leaves the variables and stored paths
    // unchanged.
    if (chdir(newdir) != 0)
        shell_error("can't cd to %s", target);
    hold_interrupts();
    // Must come before set_dir(), which replaces the logical path that OLDPWD is to receive.
    assign_var("OLDPWD", ss->logical_dir ? ss->logical_dir : "", vf_exported);
    // getcwd() allocates its result here, so it is freed after copying. If it fails, the path
    // given to chdir() is stored instead.
    if (physical || newdir[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        set_dir(&ss->logical_dir, cwd ? cwd : newdir);
        set_dir(&ss->physical_dir, cwd ? cwd : newdir);
        free(cwd);
    } else {
        set_dir(&ss->logical_dir, newdir);
        // The physical path is now unknown; null makes the next "pwd -P" work it out.
        free(ss->physical_dir);
        ss->physical_dir = nullptr;
    }
    assign_var("PWD", ss->logical_dir, vf_exported);
    hash_after_cd();
    release_interrupts();
    if (print)
        out_printf("%s\n", ss->logical_dir);
    return 0;
}

int pwd_main(int, char**)
{
    StartState* ss = shell_start;
    bool physical = false;
    int c;
    while ((c = next_builtin_option("LP")) != 0)
        physical = c == 'P';
    if (!physical) {
        out_printf("%s\n", ss->logical_dir ? ss->logical_dir : "");
        return 0;
    }
    // The result is kept, so repeated calls need no further getcwd() until cd resets it.
    if (!ss->physical_dir) {
        char* cwd = getcwd(nullptr, 0);
        set_dir(&ss->physical_dir, cwd ? cwd : "");
        free(cwd);
        assign_var("PWD", ss->logical_dir, vf_exported);
    }
    out_printf("%s\n", ss->physical_dir);
    return 0;
}

int umask_main(int, char**)
{
    bool symbolic = false;
    while (next_builtin_option("S"))
        symbolic = true;
    char** args = builtin_args();
    // The mask can only be read by setting it, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    if (!*args) {
        if (!symbolic) {
            out_printf("%.4o\n", unsigned(mask));
            return 0;
        }
        char buf[32];
        char* o = buf;
        const char* cls = "ugo";
        for (int i = 0; i < 3; i++) {
            if (i)
                *o++ = ',';
            *o++ = cls[i];
            *o++ = '=';
            // Inverts the mask and brings one class into the low three bits, shifting by 6, 3 and
            // 0. Mask 022 allows 755, which prints as u=rwx,g=rx,o=rx.
            unsigned allowed = ~unsigned(mask) >> (6 - 3 * i);
            if (allowed & 4)
                *o++ = 'r';
            if (allowed & 2)
                *o++ = 'w';
            if (allowed & 1)
                *o++ = 'x';
        }
        *o = 0;
        out_printf("%s\n", buf);
        return 0;
    }
    const char* m = *args;
    if (m[0] >= '0' && m[0] <= '9') {
        unsigned v = 0;
        for (const char* p = m; *p; p++) {
            // The bound is checked before multiplying, so v cannot overflow however long the
            // number is.
            if (*p < '0' || *p > '7' || v > 07777)
                shell_error("Illegal number: %s", m);
            v = v * 8 + unsigned(*p - '0');
        }
        umask(mode_t(v & 0777));
        return 0;
    }
    // Symbolic modes edit the permitted bits, not the mask. With mask 022 the start is 0755, "g+w"
    // makes it 0775, and the complement stored is 002.
    mode_t mode = ~mask & 0777;
    if (!ob_parse_mode(m, &mode))
        shell_error("illegal mode: %s", m);
    umask(~mode & 0777);
    return 0;
}

int ulimit_main(int, char**)
{
    enum : int { lim_hard = 1, lim_soft = 2 };
    // Zero means neither -H nor -S: showing then uses the soft limit, while setting changes both.
    int which = 0;
    bool all = false;
    const LimitRow* row = &limit_rows[1];
    int c;
    while ((c = next_builtin_option("HSatfdscmlpnvw")) != 0) {
        if (c == 'H')
            which = lim_hard;
        else if (c == 'S')
            which = lim_soft;
        else if (c == 'a')
            all = true;
        else
            for (const LimitRow& r : limit_rows)
                if (r.letter == c)
                    row = &r;
    }
    char** args = builtin_args();
    if ((all && *args) || (*args && args[1]))
        shell_error("too many arguments");
    if (all) {
        for (const LimitRow& r : limit_rows) {
            struct rlimit rl;
            getrlimit(r.resource, &rl);
            out_printf("%-20s ", r.name);
            print_limit(which == lim_hard ? rl.rlim_max : rl.rlim_cur, r.unit);
        }
        return 0;
    }
    struct rlimit rl;
    // Read even when setting, so that the half not selected is written back with its present
    // value.
    getrlimit(row->resource, &rl);
    if (!*args) {
        print_limit(which == lim_hard ? rl.rlim_max : rl.rlim_cur, row->unit);
        return 0;
    }
    const char* v = *args;
    rlim_t value;
    if (strncmp(v, "unlimited", 9) == 0) {
        value = RLIM_INFINITY;
    } else {
        unsigned long long n = 0;
        if (!*v)
            shell_error("bad number");
        for (const char* p = v; *p; p++) {
            // The limit on n ensures that n * 10 + 9 still fits, so the test must precede the
            // multiplication.
            if (*p < '0' || *p > '9' || n > (ULLONG_MAX - 9) / 10)
                shell_error("bad number");
            n = n * 10 + unsigned(*p - '0');
        }
        // Rejects a product that would overflow or equal RLIM_INFINITY, so a plain number cannot
        // turn into "unlimited". With -s, 8 becomes 8192 bytes.
        if (n > (~static_cast<unsigned long long>(0) - 1) / unsigned(row->unit) ||
            rlim_t(n * unsigned(row->unit)) == RLIM_INFINITY)
            shell_error("bad number");
        value = rlim_t(n * unsigned(row->unit));
    }
    if (which != lim_soft)
        rl.rlim_max = value;
    if (which != lim_hard)
        rl.rlim_cur = value;
    if (setrlimit(row->resource, &rl) != 0)
        shell_error("error setting limit (%m)");
    return 0;
}

int times_main(int, char**)
{
    struct tms t;
    times(&t);
    long hz = sysconf(_SC_CLK_TCK);
    // The shell's own user and system times come first, then those of its waited-for children;
    // each pair fills one output line.
    clock_t v[4] = {t.tms_utime, t.tms_stime, t.tms_cutime, t.tms_cstime};
    for (int i = 0; i < 4; i++) {
        // Multiplying before dividing keeps the fraction: 12345 ticks at 100 per second are 123450
        // ms, printed as 2m3.450s.
        long ms = long(v[i]) * 1000 / hz;
        out_printf("%ldm%ld.%.3lds%c", ms / 60000, (ms / 1000) % 60, ms % 1000, i % 2 ? '\n' : ' ');
    }
    return 0;
}
