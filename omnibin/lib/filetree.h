// File tree helpers shared by the file utilities: copying and removing files
// and trees, walking a tree with callbacks, making directories, permission
// modes in text and letter form, the yes/no question and the device/inode
// table that keeps a tree copy from descending into its own output.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

// File operation flags of copy_file, remove_file and ob_make_directory.  The
// first seven option bits of cp ("pdRfilsarPHL") have the same values.
enum : int {
    FT_PRESERVE = 0x01, // keep owner, group, mode and times
    FT_DEREFERENCE = 0x02, // follow a symbolic link given as source
    FT_RECURSIVE = 0x04, // whole trees; for ob_make_directory: parents too
    FT_FORCE = 0x08, // never ask; a missing file is no error on removal
    FT_INTERACTIVE = 0x10, // ask before overwriting or removing
    FT_HARDLINK = 0x20, // hard links instead of copies
    FT_SYMLINK = 0x40, // symbolic links instead of copies
};

// Tree walk flags of recursive_action.
enum : unsigned {
    WALK_RECURSE = 1,
    WALK_FOLLOW_LINKS = 2,
    WALK_FOLLOW_TOP_LINKS = 4,
    WALK_DEPTH_FIRST = 8,
};
// A directory action returns this to accept a directory without entering it.
constexpr int WALK_SKIP = 2;

// 0 on success or when the user declined, -1 when anything failed.
int copy_file(const char* source, const char* dest, int flags);
int remove_file(const char* path, int flags);

// An action gets the path, its status, the caller's data and the depth (0 for
// the starting path) and returns true, false or WALK_SKIP.  A null action
// counts as one that returns true.
using walk_action = int (*)(const char* path, struct stat* st, void* data, int depth);
bool recursive_action(const char* path, unsigned flags, walk_action file_action,
    walk_action dir_action, void* data, int depth);

// mode is a permission mode, or -1 for 0777 reduced by the umask.  0 or -1.
int ob_make_directory(const char* path, long mode, int flags);

// Applies an octal or symbolic mode text to *mode; false (and *mode left
// alone) for a bad text.
bool ob_parse_mode(const char* text, mode_t* mode);
// "drwxr-xr-x" for a directory with mode 0755; a static buffer.
const char* ob_mode_string(mode_t mode);

// Reads one answer line from standard input; true when its first non-blank
// character is "y" or "Y".
bool ob_ask_confirmation();
// Asks "overwrite" (with FT_INTERACTIVE) and unlinks dest: 1 when it is gone,
// 0 when declined, -1 after a failure.
int confirm_and_unlink(const char* dest, int flags);

// The device/inode table.  The lookup gives the stored name ("" when none was
// given) or null.
void add_to_ino_dev_hashtable(const struct stat* st, const char* name);
const char* is_in_ino_dev_hashtable(const struct stat* st);
// Forgets every entry (for long-lived callers that copy several times).
void reset_ino_dev_hashtable();

// Copies until end of file like ob_copyfd_eof ("read error" / "write error"),
// with kernel-side copies between files where the system offers them.
// The byte count, or -1.
off_t ob_copyfd_fast(int from, int to);

// cp and mv: 3 for a directory, 1 for another existing file, 0 when the path
// does not exist, -1 after "cannot stat '%s'".
int cp_mv_stat2(const char* path, struct stat* st, int (*statfn)(const char*, struct stat*));
int cp_mv_stat(const char* path, struct stat* st);

// opendir with the failure exit, or with a message and null.
DIR* xopendir(const char* path);
DIR* warn_opendir(const char* path);
