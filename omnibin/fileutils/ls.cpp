// ls: list files and directories (no sorting, no dates).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "filetree.h"
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

// Lists file operands and the contents of directory operands, steered by a single word of flags.
// ls_main folds the options into flags, splits the operands into files and directories, prints the
// files as one group and then calls list_directory for each directory. That function gathers the
// entries into an entry_list, print_group arranges them and print_entry writes the fields. flags
// and to_tty must be settled before anything is printed, since the printing functions read them
// directly. A failure sets status to 1 and the listing carries on.
OB_USAGE("ls",
    "[-1AaCdgiklLnsx] [FILE]...\n"
    "\n"
    "List directory contents\n"
    "\n"
    "Options:\n"
    "\t-1\tList one file per line\n"
    "\t-A\tLike -a, without . and ..\n"
    "\t-a\tDon't hide entries starting with .\n"
    "\t-C\tList by columns\n"
    "\t-x\tList by lines (cancels -a and -d)\n"
    "\t-d\tList directories themselves, not their contents\n"
    "\t-i\tList the i-node for each file\n"
    "\t-l\tUse a long listing format\n"
    "\t-n\tNumeric UIDs and GIDs (ids are always shown as numbers)\n"
    "\t-s\tList the allocated size of each file, in 1024-byte blocks\n"
    "\t-L\tList entries pointed to by symlinks\n"
    "\t-g,-k\tIgnored")

namespace {

enum : uint32_t {
    SHOW_INODE = 0x1,
    SHOW_BLOCKS = 0x2,
    SHOW_MODE = 0x4,
    SHOW_NLINKS = 0x8,
    SHOW_UID = 0x10,
    SHOW_GID = 0x20,
    SHOW_SIZE = 0x80,
    LONG_TIME = 0x200, // carried by -l; this listing prints no times
    SHOW_NAME = 0x800,
    SHOW_LINK = 0x1000,
    MANY_OPERANDS = 0x8000,
    SHOW_DOTFILES = 0x10000,
    SHOW_DOTDIRS = 0x20000,
    DIRS_AS_FILES = 0x40000,
    ACROSS = 0x100000,
    LAYOUT_COLUMNS = 0x200000,
    LAYOUT_LONG = 0x400000,
    // The two layout bits form one value: the first alone means columns, the second alone the long
    // form, both together one name per line, and neither that no layout has been chosen yet.
    LAYOUT_MASK = 0x600000,
    FOLLOW_LINKS = 0x2000000,
};

// Option values in the order of the option string "Cadil1gnsxAkL".
constexpr uint32_t opt_values[] = {
    LAYOUT_COLUMNS | SHOW_NAME, // -C
    SHOW_DOTFILES | SHOW_DOTDIRS, // -a
    DIRS_AS_FILES, // -d
    SHOW_INODE, // -i
    LAYOUT_LONG | SHOW_LINK | SHOW_NAME | LONG_TIME | SHOW_SIZE | SHOW_UID | SHOW_NLINKS |
        SHOW_MODE, // -l
    LAYOUT_MASK | SHOW_NAME, // -1
    0, // -g
    SHOW_GID, // -n
    SHOW_BLOCKS, // -s
    ACROSS, // -x
    SHOW_DOTFILES, // -A
    0, // -k
    FOLLOW_LINKS, // -L
};
static_assert(opt_values[4] == 0x401a9c && opt_values[0] == 0x200800 && opt_values[5] == 0x600800);
constexpr int OPT_INDEX_x = 9;
// -x clears every bit from MANY_OPERANDS up to ACROSS
constexpr uint32_t X_CLEARS = (ACROSS << 1) - MANY_OPERANDS;
// 0x200000 - 0x8000 leaves bits 15 to 20, which takes in both dot flags and DIRS_AS_FILES but
// stops just below the layout bits.
static_assert(X_CLEARS == 0x1f8000);

// What a listing needs of a file's status, kept small for large directories.
struct entry {
    // A heap copy, released by free_group.
    char* name; // as shown (and, joined to the group's directory, its path)
    uint64_t ino;
    int64_t blocks;
    int64_t size; // or the device number
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid, gid;
};

uint32_t flags;
int status;
// Tells list_directory whether a blank line is needed before its heading.
bool printed;
bool to_tty;

entry make_entry(char* name, const struct stat& st)
{
    entry e;
    e.name = name;
    e.ino = (uint64_t)st.st_ino;
    e.blocks = (int64_t)st.st_blocks;
    e.size =
        (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) ? (int64_t)st.st_rdev : (int64_t)st.st_size;
    e.mode = st.st_mode;
    e.nlink = (uint32_t)st.st_nlink;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    return e;
}

// A growing array with room for 64 entries at first, then doubled. Copying the list copies only
// the pointer, and there is no destructor, so each list has to go through free_group once. The
// entries are moved by xrealloc, so entry must remain plain data.
struct entry_list {
    entry* v = nullptr;
    size_t n = 0, cap = 0;
    void add(const entry& e)
    {
        if (n == cap) {
            cap = cap ? cap * 2 : 64;
            v = (entry*)xrealloc(v, cap * sizeof(entry));
        }
        v[n++] = e;
    }
};

bool layout_columns()
{
    // Compares the whole field, because the one-per-line value contains the columns bit as well.
    return (flags & LAYOUT_MASK) == LAYOUT_COLUMNS;
}

// On a terminal, control characters in names are shown as "?".
int put_name(const char* s)
{
    if (!to_tty)
        return fputs(s, stdout) < 0 ? 0 : (int)strlen(s);
    int n = 0;
    for (; *s; s++, n++) {
        unsigned char c = (unsigned char)*s;
        // One character replaces one byte, so the count still equals strlen, on which the column
        // widths are based.
        putchar(c < 0x20 || c == 0x7f ? '?' : c);
    }
    return n;
}

// Prints the fields of one entry of directory dir (null for operands);
// returns the number of characters.
int print_entry(const entry& e, const char* dir)
{
    int n = 0;
    if (flags & SHOW_INODE)
        n += printf("%7llu ", (unsigned long long)e.ino);
    // st_blocks counts units of 512 bytes, so 8 is shown as 4.
    if (flags & SHOW_BLOCKS)
        n += printf("%4lld ", (long long)(e.blocks >> 1));
    if (flags & SHOW_MODE)
        n += printf("%-10s ", ob_mode_string(e.mode));
    if (flags & SHOW_NLINKS)
        n += printf("%4lu ", (unsigned long)e.nlink);
    // Either flag prints both ids; ls_main clears the pair outside the long layout.
    if (flags & (SHOW_UID | SHOW_GID))
        n += printf("%-8u %-8u", e.uid, e.gid);
    if (flags & SHOW_SIZE) {
        // For devices, make_entry stored the device number in size.
        if (S_ISCHR(e.mode) || S_ISBLK(e.mode))
            n += printf("%4u, %3u ", major((dev_t)e.size), minor((dev_t)e.size));
        else
            n += printf("%9lld ", (long long)e.size);
    }
    if (flags & SHOW_NAME)
        n += put_name(e.name);
    if ((flags & SHOW_LINK) && S_ISLNK(e.mode)) {
        // A name read from a directory must be joined to it before the link can be read; an
        // operand is already a usable path.
        char* path = dir ? concat_path_file(dir, e.name) : nullptr;
        if (char* target = xmalloc_readlink_or_warn(path ? path : e.name)) {
            fputs(" -> ", stdout);
            n += 4 + put_name(target);
            free(target);
        }
        free(path);
    }
    return n;
}

// Prints a group; the list holds the entries in the order they were found,
// and they come out in reverse.
void print_group(const entry_list& list, const char* dir)
{
    size_t count = list.n;
    if (!count)
        return;
    printed = true;
    // With three entries, at(0) is v[2] and at(2) is v[0].
    auto at = [&](size_t i) -> const entry& { return list.v[count - 1 - i]; };
    if (!layout_columns()) {
        for (size_t i = 0; i < count; i++) {
            print_entry(at(i), dir);
            putchar('\n');
        }
        return;
    }
    size_t longest = 0;
    for (size_t i = 0; i < count; i++)
        longest = std::max(longest, strlen(at(i).name));
    // Two blanks separate the columns. The 8 and 5 added below match the widths of "%7llu " and
    // "%4lld " in print_entry and must change with them.
    size_t width = longest + 2;
    if (flags & SHOW_INODE)
        width += 8;
    if (flags & SHOW_BLOCKS)
        width += 5;
    size_t cols = 80 / width;
    // A name of 79 or more characters makes the division give 0, and cols is a divisor next.
    if (cols < 1)
        cols = 1;
    // Rounds up. With a longest name of 14 the width is 16, giving 5 columns, and 12 entries then
    // take 3 rows.
    size_t rows = (count + cols - 1) / cols;
    for (size_t r = 0; r < rows; r++) {
        size_t pos = 0;
        for (size_t c = 0; c < cols; c++) {
            // In that example the third cell of the first row is entry 2 when going across and
            // entry 6 when going down. Cells past the last entry are skipped.
            size_t i = (flags & ACROSS) ? r * cols + c : r + c * rows;
            if (i >= count)
                continue;
            if (c) {
                // Padding is written only before a further entry, so lines have no trailing
                // blanks. An entry wider than its column simply gets none after it.
                for (; pos < c * width; pos++)
                    putchar(' ');
            }
            pos += (size_t)print_entry(at(i), dir);
        }
        putchar('\n');
    }
}

void free_group(entry_list& list)
{
    for (size_t i = 0; i < list.n; i++)
        free(list.v[i].name);
    free(list.v);
    // Clears the pointer and both counts, so the list doesn't keep an address that has been freed.
    list = entry_list();
}

void list_directory(const char* dir)
{
    if (flags & MANY_OPERANDS) {
        if (printed)
            putchar('\n');
        printf("%s:\n", dir);
        printed = true;
    }
    DIR* d = warn_opendir(dir);
    if (!d) {
        status = 1;
        return;
    }
    // Names alone need no status call per entry, as long as the status could
    // be had (in a directory that cannot be searched each one is an error).
    constexpr uint32_t NEED_STATUS = SHOW_INODE | SHOW_BLOCKS | SHOW_MODE | SHOW_NLINKS | SHOW_UID |
        SHOW_GID | SHOW_SIZE | SHOW_LINK | FOLLOW_LINKS;
    bool need_status = (flags & NEED_STATUS) || faccessat(dirfd(d), ".", X_OK, 0) < 0;
    static const struct stat no_status = {};
    entry_list list;
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.') {
            // "." and ".." depend on SHOW_DOTDIRS, and other dot names, even "...", on
            // SHOW_DOTFILES; -A sets only the latter.
            bool dotdir = n[1] == '\0' || (n[1] == '.' && n[2] == '\0');
            if (!(flags & (dotdir ? SHOW_DOTDIRS : SHOW_DOTFILES)))
                continue;
        }
        if (!need_status) {
            // The zeroed fields are not used later, because each flag under which print_entry
            // reads one is part of NEED_STATUS. A new field must be added there too.
            list.add(make_entry(xstrdup(n), no_status));
            continue;
        }
        struct stat st;
        // Looked up relative to the open directory, so a full path is built only for the error
        // message.
        if (fstatat(dirfd(d), n, &st, (flags & FOLLOW_LINKS) ? 0 : AT_SYMLINK_NOFOLLOW) < 0) {
            // Building the path may change errno, which the message still needs.
            int e = errno;
            char* path = concat_path_file(dir, n);
            errno = e;
            ob_simple_perror_msg(path);
            free(path);
            status = 1;
            continue;
        }
        list.add(make_entry(xstrdup(n), st));
    }
    closedir(d);
    print_group(list, dir);
    free_group(list);
}

} // namespace

int ls_main(int argc, char** argv)
{
    uint32_t opts = getopt32(argv, "Cadil1gnsxAkL");
    flags = SHOW_NAME;
    // Options take effect in table order, not in the order typed. Of -C, -l and -1 the one latest
    // in the table therefore wins, so -1 beats -l. Likewise -x cancels -a and -d wherever they
    // stand, but not -A, which comes after it.
    for (int i = 0; i < (int)(sizeof(opt_values) / sizeof(opt_values[0])); i++) {
        if (!(opts & (1u << i)))
            continue;
        uint32_t v = opt_values[i];
        if (v & LAYOUT_MASK)
            flags &= ~LAYOUT_MASK;
        if (i == OPT_INDEX_x)
            flags &= ~X_CLEARS;
        flags |= v;
    }
    // Without the long layout -n has no effect.
    if ((flags & LAYOUT_MASK) != LAYOUT_LONG)
        flags &= ~(uint32_t)(SHOW_UID | SHOW_GID);
    to_tty = isatty(STDOUT_FILENO);
    // With no layout chosen, a terminal gets columns and a pipe or file one name per line.
    if (!(flags & LAYOUT_MASK))
        flags |= to_tty ? LAYOUT_COLUMNS : LAYOUT_MASK;

    argv += optind;
    argc -= optind;
    static char dot[] = ".";
    static char* dot_argv[] = {dot, nullptr};
    if (argc == 0) {
        argv = dot_argv;
        argc = 1;
    }
    if (argc > 1)
        flags |= MANY_OPERANDS;

    // Operands in the order given; printed in reverse.
    entry_list files, dirs;
    // In columns, a link to a directory lists that directory; in the other layouts the link itself
    // is shown unless -L is given.
    bool follow = (flags & FOLLOW_LINKS) || layout_columns();
    for (int i = 0; i < argc; i++) {
        struct stat st;
        if ((follow ? stat(argv[i], &st) : lstat(argv[i], &st)) < 0) {
            ob_simple_perror_msg(argv[i]);
            status = 1;
            continue;
        }
        // Copied because free_group frees the names of operands just as it does those of directory
        // entries.
        entry e = make_entry(xstrdup(argv[i]), st);
        if (S_ISDIR(st.st_mode) && !(flags & DIRS_AS_FILES))
            dirs.add(e);
        else
            files.add(e);
    }
    print_group(files, nullptr);
    // Runs backwards to match the reversed order of print_group. The test comes before the
    // decrement, so the unsigned index ends the loop at 0.
    for (size_t i = dirs.n; i-- > 0;)
        list_directory(dirs.v[i].name);
    free_group(files);
    free_group(dirs);
    return status;
}
