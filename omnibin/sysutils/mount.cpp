// mount: attach file systems given on the command line, from /etc/fstab or
// all of them (-a); list the mounted ones; bind, move, remount and change the
// propagation of mount points.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_messages.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"
#include "sysutils/mounts.h"

// Turns operands, one table entry or a whole table into mount system calls. mount_main first joins
// --word, -o, -r and -w into one comma-separated list, then lists the mounts, mounts two operands
// directly, changes propagation, or reads a table for one operand or for -a. Mounts proper meet in
// mount_one, which splits the list into kernel flags and file-system data and calls kernel_mount
// with the given type or with known types in turn. The list is read left to right, so a later word
// overrides an earlier opposite one. MountState carries the type list between entries.
OB_USAGE("mount",
    "[flags] DEVICE NODE [-o options,more-options]\n"
    "\n"
    "Mount a filesystem. Filesystem autodetection requires /proc be mounted.\n"
    "\n"
    "Options:\n"
    "\t-a\t\tMount all filesystems in fstab\n"
    "\t-r\t\tRead-only mount\n"
    "\t-t fs-type\tFilesystem type\n"
    "\t-w\t\tRead-write mount (default)\n"
    "\n"
    "-o option:\n"
    "\t[a]sync\t\tWrites are asynchronous / synchronous\n"
    "\t[no]atime\tDisable / enable updates to inode access times\n"
    "\t[no]diratime\tDisable / enable atime updates to directories\n"
    "\t[no]dev\t\tAllow use of special device files / disallow them\n"
    "\t[no]exec\tAllow use of executable files / disallow them\n"
    "\t[no]suid\tAllow set-user-id-root programs / disallow them\n"
    "\t[r]shared\tConvert [recursively] to a shared subtree\n"
    "\t[r]slave\tConvert [recursively] to a slave subtree\n"
    "\t[r]private\tConvert [recursively] to a private subtree\n"
    "\t[un]bindable\tMake mount point [un]able to be bind mounted\n"
    "\tbind\t\tBind a directory to an additional location\n"
    "\tmove\t\tRelocate an existing mount point\n"
    "\tremount\t\tRemount a mounted filesystem, changing its flags\n"
    "\tro/rw\t\tMount for read-only / read-write\n"
    "\n"
    "There are EVEN MORE flags that are specific to each filesystem\n"
    "You'll have to see the written documentation for those filesystems")

namespace {

// The order of the letters must match the bits below: getopt32 gives "o" bit 0, "t" bit 1, and so
// on up to "a" at bit 4. The letters n, f, v, s and i are accepted, but their bits are not read.
constexpr char mount_opts[] = "o:t:rwanfvsi";
enum : unsigned {
    OPT_o = 1 << 0,
    OPT_t = 1 << 1,
    OPT_r = 1 << 2,
    OPT_w = 1 << 3,
    OPT_a = 1 << 4,
};

#ifndef MS_NOSYMFOLLOW
#define MS_NOSYMFOLLOW 256
#endif
// Bits of our own, never given to the kernel: entries that -a skips.
constexpr unsigned long MOUNT_NOAUTO = 0x20000000;
constexpr unsigned long MOUNT_SWAP = 0x40000000;
constexpr unsigned long MOUNT_INTERNAL = MOUNT_NOAUTO | MOUNT_SWAP;
constexpr unsigned long MOUNT_PROPAGATION = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;

// The name held in the row, not pointed to: the table then needs no
// relocation at start and stays in read-only data.
struct MountOption {
    // Fourteen bytes hold the longest word, "nostrictatime", with its 13 letters and the NUL; a
    // longer word does not compile.
    char name[14];
    bool clear;
    uint32_t flags;
};
// Looked up without regard to case.  The last group are words the kernel
// itself lists in /proc/mounts: they are flags of the mount call, so a
// remount that takes a listed mount's own options gives them as flags and
// not as file-system data (which the file system would refuse).
constexpr MountOption mount_options[] = {
    {"defaults", false, 0},
    {"noauto", false, MOUNT_NOAUTO},
    {"sw", false, MOUNT_SWAP},
    {"swap", false, MOUNT_SWAP},
    {"nosuid", false, MS_NOSUID},
    {"suid", true, MS_NOSUID},
    {"dev", true, MS_NODEV},
    {"nodev", false, MS_NODEV},
    {"exec", true, MS_NOEXEC},
    {"noexec", false, MS_NOEXEC},
    {"sync", false, MS_SYNCHRONOUS},
    {"async", true, MS_SYNCHRONOUS},
    {"atime", true, MS_NOATIME},
    {"noatime", false, MS_NOATIME},
    {"diratime", true, MS_NODIRATIME},
    {"nodiratime", false, MS_NODIRATIME},
    {"loud", true, MS_SILENT},
    {"bind", false, MS_BIND},
    {"move", false, MS_MOVE},
    {"shared", false, MS_SHARED},
    {"slave", false, MS_SLAVE},
    {"private", false, MS_PRIVATE},
    {"unbindable", false, MS_UNBINDABLE},
    {"rshared", false, MS_SHARED | MS_REC},
    {"rslave", false, MS_SLAVE | MS_REC},
    {"rprivate", false, MS_PRIVATE | MS_REC},
    {"runbindable", false, MS_UNBINDABLE | MS_REC},
    {"ro", false, MS_RDONLY},
    {"rw", true, MS_RDONLY},
    {"remount", false, MS_REMOUNT},
    {"relatime", false, MS_RELATIME},
    {"norelatime", true, MS_RELATIME},
    {"strictatime", false, MS_STRICTATIME},
    {"nostrictatime", true, MS_STRICTATIME},
    {"lazytime", false, MS_LAZYTIME},
    {"nolazytime", true, MS_LAZYTIME},
    {"dirsync", false, MS_DIRSYNC},
    {"mand", false, MS_MANDLOCK},
    {"nomand", true, MS_MANDLOCK},
    {"nosymfollow", false, MS_NOSYMFOLLOW},
    {"symfollow", true, MS_NOSYMFOLLOW},
};

// Appends to the comma-separated *LIST every item of NEW that it lacks;
// empty items are ignored.
void add_mount_options(char** list, const char* add)
{
    // An empty list is replaced by a copy of the whole text. *list must be null or a heap string,
    // since it is freed whenever it is replaced.
    if (!*list || !**list) {
        free(*list);
        *list = xstrdup(add);
        return;
    }
    for (const char* p = add; *p;) {
        const char* comma = strchrnul(p, ',');
        size_t n = (size_t)(comma - p);
        bool have = n == 0;
        for (const char* q = *list; !have && *q;) {
            const char* qc = strchrnul(q, ',');
            // Lengths are compared too, so "ro" is not mistaken for the start of a longer word.
            // With "ro,noexec" in the list, adding "noexec,rw" gives "ro,noexec,rw".
            have = (size_t)(qc - q) == n && strncmp(q, p, n) == 0;
            q = *qc ? qc + 1 : qc;
        }
        if (!have) {
            char* joined = xasprintf("%s,%.*s", *list, (int)n, p);
            free(*list);
            *list = joined;
        }
        p = *comma ? comma + 1 : comma;
    }
}

// The kernel flags of the comma-separated TEXT (starting from silent);
// unknown items are joined into *DATA when it is given.
unsigned long mount_options_to_flags(const char* text, char** data)
{
    // "ro,nosuid,size=1m" yields MS_SILENT | MS_RDONLY | MS_NOSUID and the data "size=1m". Only
    // the word "loud" clears MS_SILENT.
    unsigned long flags = MS_SILENT;
    for (const char* p = text ? text : ""; *p;) {
        const char* comma = strchrnul(p, ',');
        size_t n = (size_t)(comma - p);
        const MountOption* found = nullptr;
        for (const MountOption& o : mount_options)
            if (strlen(o.name) == n && strncasecmp(o.name, p, n) == 0)
                found = &o;
        if (found) {
            if (found->clear)
                flags &= ~found->flags;
            else
                flags |= found->flags;
        } else if (data && n) {
            char* joined = *data ? xasprintf("%s,%.*s", *data, (int)n, p) : xstrndup(p, (int)n);
            free(*data);
            *data = joined;
        }
        p = *comma ? comma + 1 : comma;
    }
    return flags;
}

// The separate flag is needed because a list that came out empty stays null and would otherwise be
// read again for further entries of -a.
struct MountState {
    char** fstypes = nullptr; // the type list, read once
    bool fstypes_read = false;
};

// Appends types to the list and keeps a null at its end, so the first type allocates two slots. A
// file that cannot be opened adds nothing.
void read_fstypes_from(const char* path, char*** list, size_t* count)
{
    FILE* f = fopen(path, "re");
    if (!f)
        return;
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) >= 0) {
        // In /proc/filesystems "nodev" marks types that use no block device, so probing a device
        // with them is pointless. The blank after the word is checked so that a type whose name
        // merely begins with it is kept.
        if (strncmp(line, "nodev", 5) == 0 && (line[5] == ' ' || line[5] == '\t'))
            continue;
        char* s = skip_whitespace(line);
        char* end = skip_non_whitespace(s);
        *end = '\0';
        if (!*s || *s == '#' || *s == '*')
            continue;
        *list = (char**)xrealloc(*list, (*count + 2) * sizeof(char*));
        (*list)[(*count)++] = xstrdup(s);
        (*list)[*count] = nullptr;
    }
    free(line);
    fclose(f);
}

char** fstype_list(MountState* st)
{
    if (!st->fstypes_read) {
        size_t count = 0;
        // This file is read first, so its order decides what is tried before the kernel's own
        // list; a type named in both is listed twice.
        read_fstypes_from("/etc/filesystems", &st->fstypes, &count);
        read_fstypes_from("/proc/filesystems", &st->fstypes, &count);
        st->fstypes_read = true;
    }
    return st->fstypes;
}

int kernel_mount(const MountEntry& e, const char* type, unsigned long flags, const char* data)
{
    flags &= ~MOUNT_INTERNAL;
    int rc = mount(e.fsname, e.dir, type, flags, data);
    // A write-protected device refuses a writable mount with one of these errors, so one read-only
    // attempt follows. The added flag is local to this call; the next type starts again from the
    // caller's flags.
    if (rc != 0 && (errno == EACCES || errno == EROFS) && !(flags & MS_RDONLY)) {
        if (!(flags & MS_SILENT))
            ob_error_msg("%s is write-protected, mounting read-only", e.fsname);
        flags |= MS_RDONLY;
        rc = mount(e.fsname, e.dir, type, flags, data);
    }
    // Missing privilege would fail the other types alike, so the process ends here instead of
    // probing on; this also ends a run of -a.
    if (rc != 0 && errno == EPERM)
        ob_error_msg_and_die("%s", ob_msg_perm_denied_are_you_root);
    return rc;
}

int mount_one(MountState* st, const MountEntry& e, bool ignore_busy)
{
    char* data = nullptr;
    unsigned long flags = mount_options_to_flags(e.opts, &data);
    const char* type = e.type;
    // This must precede the directory test: with "auto" turned into null, a directory source is
    // still bound.
    if (type && (!*type || strcmp(type, "auto") == 0))
        type = nullptr;
    if (!(flags & (MS_BIND | MS_MOVE | MS_REMOUNT)) && is_directory(e.fsname, true, nullptr) &&
        !type)
        flags |= MS_BIND; // a directory onto another: bind it
    int rc;
    if (type || (flags & (MS_BIND | MS_MOVE | MS_REMOUNT))) {
        rc = kernel_mount(e, type, flags, data);
    } else {
        // Stays -1 when there is no type to try, so an empty list counts as a failure. Otherwise
        // probing stops at the first success, and if none succeeds the last type's error is the
        // one reported.
        rc = -1;
        errno = ENODEV;
        for (char** t = fstype_list(st); t && *t; t++)
            if ((rc = kernel_mount(e, *t, flags, data)) == 0)
                break;
    }
    // With -a an entry that is busy, typically because it is already mounted, counts as done.
    if (rc != 0 && errno == EBUSY && ignore_busy)
        rc = 0;
    if (rc != 0)
        ob_perror_msg("mounting %s on %s failed", e.fsname, e.dir);
    free(data);
    return rc;
}

int list_mounts(const char* type_filter)
{
    MountReader r;
    if (!r.open(ob_path_mtab_file))
        ob_error_msg_and_die("no %s", ob_path_mtab_file);
    MountEntry e;
    while (r.next(&e))
        if (!type_filter || strcmp(e.type, type_filter) == 0)
            printf("%s on %s type %s (%s)\n", e.fsname, e.dir, e.type, e.opts);
    return 0;
}

// Moves every "--x" argument out of ARGV into the option list.
void take_long_options(char** argv, char** options)
{
    // "mount --bind /a /b" becomes "mount /a /b" with "bind" in the options. Compacting in place
    // works because the write position never passes the read position.
    char** w = argv + 1;
    for (char** r = argv + 1; *r; r++) {
        if (strncmp(*r, "--", 2) == 0)
            add_mount_options(options, *r + 2);
        else
            *w++ = *r;
    }
    *w = nullptr;
}

int mount_all(MountState* st, MountReader* table, const char* type_filter)
{
    // A failure does not stop the loop; the number of failed entries becomes the exit status.
    // Entries whose options hold noauto, sw or swap are skipped without counting.
    int failed = 0;
    MountEntry e;
    while (table->next(&e)) {
        if (type_filter && !match_fstype(e.type, type_filter))
            continue;
        if (mount_options_to_flags(e.opts, nullptr) & MOUNT_INTERNAL)
            continue;
        if (mount_one(st, e, true) != 0)
            failed++;
    }
    // a count of 256 must not read as success
    return failed > 255 ? 255 : failed;
}

int mount_from_table(MountState* st, MountReader* table, const char* table_path,
    const char* operand, const char* options)
{
    char* absolute = ob_simplify_path(operand);
    // The last matching entry wins: keep copies, the line buffer is reused.
    MountEntry found {};
    bool have = false;
    MountEntry e;
    while (table->next(&e)) {
        // An entry matches by source or by directory, against the operand as typed or its
        // simplified path.
        const char* keys[] = {operand, absolute};
        bool match = false;
        for (const char* key : keys)
            if (key && (strcmp(e.fsname, key) == 0 || strcmp(e.dir, key) == 0))
                match = true;
        if (!match)
            continue;
        if (have) {
            free(found.fsname);
            free(found.dir);
            free(found.type);
            free(found.opts);
        }
        found = {xstrdup(e.fsname), xstrdup(e.dir), xstrdup(e.type), xstrdup(e.opts)};
        have = true;
    }
    free(absolute);
    if (!have)
        ob_error_msg_and_die("can't find %s in %s", operand, table_path);
    // Command-line words go after the table's: "rw,nosuid" with "remount,ro" becomes
    // "rw,nosuid,remount,ro", so the mount ends read-only.
    if (options)
        add_mount_options(&found.opts, options);
    int rc = mount_one(st, found, false);
    free(found.fsname);
    free(found.dir);
    free(found.type);
    free(found.opts);
    return rc;
}

} // namespace

int mount_main(int, char** argv)
{
    MountState st;
    char* options = nullptr;
    take_long_options(argv, &options);
    llist_t* o_list = nullptr;
    const char* fstype = nullptr;
    opt_complementary = "o::";
    unsigned opt = getopt32(argv, mount_opts, &o_list, &fstype);
    while (o_list)
        add_mount_options(&options, (const char*)llist_pop(&o_list));
    if (opt & OPT_r)
        add_mount_options(&options, "ro");
    if (opt & OPT_w)
        add_mount_options(&options, "rw");
    argv += optind;
    int operands = 0;
    while (argv[operands])
        operands++;
    if (operands > 2)
        ob_show_usage();
    if (operands == 0 && !(opt & OPT_a))
        return list_mounts(fstype);
    if (operands == 2) {
        // The entry borrows argv and the option list without copying. options may be null, which
        // mount_options_to_flags reads as empty. No table is consulted for two operands.
        MountEntry e {argv[0], argv[1], (char*)fstype, options};
        return mount_one(&st, e, false);
    }

    unsigned long flags = mount_options_to_flags(options, nullptr);
    if (flags & MOUNT_PROPAGATION) {
        // a propagation change needs a mount point: -a has none
        if (!operands)
            ob_show_usage();
        // The kernel ignores source, type and data for a propagation change, so empty strings
        // serve.
        if (mount("", argv[0], "", flags & ~MOUNT_INTERNAL, "") != 0)
            ob_perror_msg_and_die("%s", argv[0]);
        return 0;
    }
    // A remount starts from the options now in force, as the mount table lists them, so that those
    // not named on the command line are kept.
    const char* table_path = (flags & MS_REMOUNT) ? ob_path_mtab_file : "/etc/fstab";
    MountReader table;
    if (!table.open(table_path))
        ob_perror_msg_and_die("cannot read %s", table_path);
    if (!operands)
        return mount_all(&st, &table, fstype);
    return mount_from_table(&st, &table, table_path, argv[0], options);
}
