// Process table scan over /proc, the name finder, command lines and the
// user and group name caches.
#include "procps.h"

#include "filetree.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// Readers ask for one byte less than this, which leaves room for the NUL they add.
constexpr size_t kStatBufSize = 1024; // stat and cmdline are read up to 1023 bytes

// Reads up to N bytes of PATH (relative to DIRFD) with one read; -1 on failure.
ssize_t read_small(int dirfd, const char* path, char* buf, size_t n)
{
    int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t r;
    // A signal that arrives before any data makes read fail with EINTR; only that failure is
    // retried.
    do
        r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    close(fd);
    return r;
}

// A decimal run with an optional leading minus, then the blank after it.
// Characters that are not digits end the number and are skipped up to the
// next blank.  False when the text has ended.
bool next_number(char** cursor, int64_t* out)
{
    char* p = *cursor;
    while (*p == ' ')
        p++;
    if (!*p)
        return false;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        unsigned d = unsigned(*p++ - '0');
        // Tests before multiplying, so a run too long for 64 bits sticks at UINT64_MAX instead of
        // wrapping; the clamp below then brings it to INT64_MAX, which can be negated without
        // overflow.
        v = (v > (UINT64_MAX - d) / 10) ? UINT64_MAX : v * 10 + d;
    }
    while (*p && *p != ' ')
        p++;
    *cursor = p;
    if (v > uint64_t(INT64_MAX))
        v = uint64_t(INT64_MAX);
    *out = neg ? -int64_t(v) : int64_t(v);
    return true;
}

unsigned clamp_u32(uint64_t v)
{
    return v > UINT_MAX ? UINT_MAX : unsigned(v);
}

// Well-formed UTF-8 sequence length at P (at most AVAIL bytes), or 0.
size_t utf8_length(const unsigned char* p, size_t avail)
{
    unsigned c = p[0];
    // The lead byte alone gives the length, so C3 asks for 2 bytes; continuation bytes, C0, C1 and
    // F5 upwards cannot start a sequence and give 0.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2
        : c >= 0xE0 && c <= 0xEF      ? 3
        : c >= 0xF0 && c <= 0xF4      ? 4
                                      : 0;
    // Must come before the loop, which would otherwise read past the end when a sequence is cut
    // off.
    if (n == 0 || n > avail)
        return 0;
    for (size_t i = 1; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

// Names of ids, kept in blocks that never move, so a returned name stays
// valid until the cache is cleared.
struct name_entry {
    long id;
    // Holds 11 characters and the NUL, enough for the largest 32-bit id, 4294967295; longer names
    // are cut.
    char name[12];
};
struct name_block {
    name_block* next;
    unsigned used;
    name_entry e[16];
};
name_block* user_cache;
name_block* group_cache;

// Searches the blocks in order and, on a miss, looks the id up once and appends it. An id without
// a name is remembered too, as its decimal text, so it causes no second lookup.
const char* cached_name(name_block** cache, long id, bool is_group)
{
    name_block* last = nullptr;
    for (name_block* b = *cache; b; b = b->next) {
        for (unsigned i = 0; i < b->used; i++)
            if (b->e[i].id == id)
                return b->e[i].name;
        last = b;
    }
    // Only the last block can have free entries, because a new one is linked only when 16 are
    // used.
    if (!last || last->used == 16) {
        auto* b = static_cast<name_block*>(xzalloc(sizeof(name_block)));
        if (last)
            last->next = b;
        else
            *cache = b;
        last = b;
    }
    name_entry* e = &last->e[last->used++];
    e->id = id;
    const char* name = nullptr;
    if (is_group) {
        const struct group* gr = getgrgid(gid_t(id));
        name = gr ? gr->gr_name : nullptr;
    } else {
        const passwd* pw = getpwuid(uid_t(id));
        name = pw ? pw->pw_name : nullptr;
    }
    if (name)
        safe_strncpy(e->name, name, sizeof e->name);
    else
        snprintf(e->name, sizeof e->name, "%ld", id);
    return e->name;
}

void free_cache(name_block** cache)
{
    // Moves the head on before each free, so the cache ends as null and can be filled again.
    while (name_block* b = *cache) {
        *cache = b->next;
        free(b);
    }
}

} // namespace

void procps_scan_free(proc_status* sp)
{
    if (!sp)
        return;
    if (sp->dir)
        closedir(sp->dir);
    free(sp->argv0);
    free(sp);
}

bool procps_parse_stat(proc_status* sp, char* text)
{
    // The name may itself hold blanks and parentheses, so it runs from the first '(' to the last
    // ')': "7 (a) b) S 1" gives the name "a) b" and the state S.
    char* open = strchr(text, '(');
    char* close = strrchr(text, ')');
    if (!open || !close || close < open)
        return false;
    size_t n = size_t(close - open - 1);
    if (n > sizeof sp->comm - 1)
        n = sizeof sp->comm - 1;
    memcpy(sp->comm, open + 1, n);
    sp->comm[n] = '\0';

    char* p = close + 1;
    if (*p == ' ')
        p++;
    if (!*p)
        return true;
    char letter = *p++;
    sp->state[0] = letter;

    // ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice num_threads itrealvalue
    // starttime vsize rss
    int64_t f[21] = {};
    // A short line ends the loop early and leaves the remaining values at 0. Index 0 is ppid, so
    // the indexes below follow the list above: 10 is utime, 15 nice, 19 vsize and 20 rss.
    for (int64_t& v : f)
        if (!next_number(&p, &v))
            break;
    sp->ppid = int(f[0]);
    sp->pgrp = int(f[1]);
    sp->session = int(f[2]);
    uint32_t tty = uint32_t(f[3]);
    // The minor number is split around the major: its low 8 bits are bits 0-7, the rest start at
    // bit 20. For example, 0x108801 gives major 0x88 (136) and minor 0x101 (257).
    sp->tty_major = int((tty >> 8) & 0xfff);
    sp->tty_minor = int((tty & 0xff) | ((tty >> 12) & 0xfff00));
    sp->utime = clamp_u32(uint64_t(f[10] < 0 ? 0 : f[10]));
    sp->stime = clamp_u32(uint64_t(f[11] < 0 ? 0 : f[11]));
    int64_t nice = f[15];
    sp->vsize = clamp_u32(uint64_t(f[19] < 0 ? 0 : f[19]) / 1024);
    uint64_t pages = uint64_t(f[20] < 0 ? 0 : f[20]);
    int shift = sp->page_shift;
    // With 4096-byte pages the shift is 2, so 25 pages become 100 kilobytes. Pages smaller than a
    // kilobyte give a negative shift and go right instead; a left shift that would lose high bits
    // saturates.
    uint64_t kb = shift >= 0 ? (pages > (UINT64_MAX >> shift) ? UINT64_MAX : pages << shift)
                             : pages >> -shift;
    sp->rss = clamp_u32(kb);
    sp->state[1] = (sp->vsize == 0 && letter != 'Z') ? 'W' : ' ';
    sp->state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
    sp->state[3] = '\0';
    return true;
}

// Reuses one record for the whole scan, so a caller must copy what it wants to keep before the
// next call. Flags are taken anew on each call and decide which files of the process are read.
proc_status* procps_scan(proc_status* sp, unsigned flags)
{
    if (!sp) {
        // opened first: a failure exit that comes back to its caller (the
        // shell's kill) leaves nothing allocated behind
        DIR* dir = xopendir("/proc");
        sp = static_cast<proc_status*>(xzalloc(sizeof *sp));
        sp->dir = dir;
        long page = sysconf(_SC_PAGESIZE);
        // Starts at -10 to turn bytes into kilobytes: a 4096-byte page is halved 12 times, which
        // gives 2.
        int shift = -10;
        while (page > 1) {
            page >>= 1;
            shift++;
        }
        sp->page_shift = int8_t(shift);
    }

    const char* name;
    int pid;
    for (;;) {
        const dirent* de = readdir(sp->dir);
        if (!de) {
            procps_scan_free(sp);
            return nullptr;
        }
        name = de->d_name;
        // Process directories are named by a number without a leading zero; other entries of /proc
        // are passed over.
        if (name[0] < '1' || name[0] > '9')
            continue;
        uint64_t v = 0;
        const char* q = name;
        // Stopping once the value exceeds INT_MAX keeps a long digit string from overflowing; the
        // test below then rejects it.
        while (*q >= '0' && *q <= '9' && v <= INT_MAX)
            v = v * 10 + unsigned(*q++ - '0');
        if (*q || v > INT_MAX)
            continue;
        pid = int(v);
        break;
    }

    // Depends on the field order in proc_status: dir, page_shift and argv0 stand before vsize and
    // survive, while a field added after it is cleared for each process.
    memset(&sp->vsize, 0, sizeof *sp - offsetof(proc_status, vsize));
    sp->pid = pid;
    if (flags & PSSCAN_ARGV0) {
        // never let the previous process's name stand for this one
        free(sp->argv0);
        sp->argv0 = nullptr;
    }
    if (flags <= PSSCAN_PID)
        return sp;

    // The paths below are relative to the open /proc directory. The name still points into the
    // directory entry, which stays valid until the next readdir.
    int dfd = dirfd(sp->dir);
    if (flags & PSSCAN_UIDGID) {
        struct stat st;
        if (fstatat(dfd, name, &st, 0) != 0)
            return sp;
        sp->uid = int(st.st_uid);
        sp->gid = int(st.st_gid);
    }

    char path[32];
    char buf[kStatBufSize];
    if (flags & PSSCAN_STAT) {
        snprintf(path, sizeof path, "%d/stat", pid);
        // A process can end after readdir has listed it. It is still returned, with its pid and
        // what was filled so far, since null would mean the end of the scan.
        ssize_t n = read_small(dfd, path, buf, sizeof buf - 1);
        if (n <= 0)
            return sp;
        buf[n] = '\0';
        if (!procps_parse_stat(sp, buf))
            return sp;
    }

    if (flags & PSSCAN_ARGV0) {
        snprintf(path, sizeof path, "%d/cmdline", pid);
        ssize_t n = read_small(dfd, path, buf, sizeof buf - 1);
        if (n > 0) {
            buf[n] = '\0';
            // Arguments in cmdline are separated by NULs, so the copy stops after the first one.
            sp->argv0 = xstrdup(buf);
        }
    }
    return sp;
}

pid_t* find_pid_by_name(const char* name)
{
    size_t count = 0, cap = 4;
    auto* list = static_cast<pid_t*>(xmalloc(cap * sizeof(pid_t)));
    list[0] = 0;
    proc_status* sp = nullptr;
    while ((sp = procps_scan(sp, PSSCAN_PID | PSSCAN_COMM | PSSCAN_ARGV0))) {
        // A comm of 15 characters may be a cut-off longer name, so it is not trusted to match; the
        // last path component of argv0 decides then, as it does whenever comm differs.
        bool match = strlen(sp->comm) < 15 && strcmp(sp->comm, name) == 0;
        if (!match && sp->argv0) {
            const char* slash = strrchr(sp->argv0, '/');
            match = strcmp(slash ? slash + 1 : sp->argv0, name) == 0;
        }
        if (!match)
            continue;
        // Needs room for the new id and the terminating 0: with cap 4, the fourth id (count 3)
        // makes the list grow to 8.
        if (count + 2 > cap) {
            cap *= 2;
            list = static_cast<pid_t*>(xrealloc(list, cap * sizeof(pid_t)));
        }
        list[count++] = sp->pid;
        list[count] = 0;
    }
    return list;
}

pid_t* pidlist_reverse(pid_t* pids)
{
    size_t n = 0;
    while (pids[n])
        n++;
    // Swaps from both ends towards the middle, leaving the final 0 in place: 5, 9, 12 becomes 12,
    // 9, 5.
    for (size_t i = 0; i < n / 2; i++) {
        pid_t t = pids[i];
        pids[i] = pids[n - 1 - i];
        pids[n - 1 - i] = t;
    }
    return pids;
}

void procps_blank_controls(char* s, size_t len)
{
    auto* p = reinterpret_cast<unsigned char*>(s);
    size_t i = 0;
    // Goes by length and does not stop at a NUL, which is how the NULs between arguments become
    // blanks. Replacements are byte for byte, so the length stays the same.
    while (i < len) {
        unsigned c = p[i];
        if (c < 0x20) {
            p[i++] = ' ';
            continue;
        }
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t n = utf8_length(p + i, len - i);
        if (n == 0) {
            // a byte outside any sequence: raw C1 controls are blanked
            if (c < 0xA0)
                p[i] = ' ';
            i++;
            continue;
        }
        if (n == 2 && c == 0xC2 && p[i + 1] < 0xA0)
            p[i] = p[i + 1] = ' '; // U+0080..U+009F
        // Steps over the whole sequence, so that its continuation bytes are not taken for raw C1
        // controls.
        i += n;
    }
}

char* read_cmdline(char* buf, size_t bufsize, int pid, const char* comm)
{
    // Without this, bufsize - 1 below would wrap to a huge read size.
    if (bufsize == 0)
        return buf;
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    ssize_t n = read_small(AT_FDCWD, path, buf, bufsize - 1);
    if (n > 0) {
        buf[n] = '\0';
    } else {
        snprintf(buf, bufsize, "[%s]", comm);
        // Measured from the buffer because snprintf returns the untruncated length, which could
        // exceed bufsize.
        n = ssize_t(strlen(buf));
    }
    procps_blank_controls(buf, size_t(n));
    return buf;
}

const char* get_cached_username(uid_t uid)
{
    return cached_name(&user_cache, long(uid), false);
}

const char* get_cached_groupname(gid_t gid)
{
    return cached_name(&group_cache, long(gid), true);
}

// Every name pointer handed out earlier becomes invalid here.
void clear_username_cache()
{
    free_cache(&user_cache);
    free_cache(&group_cache);
}
