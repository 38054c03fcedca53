// Removing a file or a directory tree, with the questions of rm -i.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "filetree.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

namespace {

bool ask(const char* fmt, const char* path)
{
    ob_fflush_stdout();
    char* q = xasprintf(fmt, applet_name, path);
    full_write(STDERR_FILENO, q, strlen(q));
    free(q);
    return ob_ask_confirmation();
}

// The full name of an entry for messages and questions, made only when one
// is needed.
struct entry_name {
    const char* parent; // null at the top
    const char* name;
    char* made = nullptr;
    const char* get()
    {
        if (!parent)
            return name;
        if (!made)
            made = concat_path_file(parent, name);
        return made;
    }
    ~entry_name() { free(made); }
};

// Removes the entry name of the directory dirfd.  Directories are entered
// through descriptors that refuse links, and their identity is checked
// against the status taken before, so a directory swapped for a link is
// never followed out of the tree.  type is the directory entry's type, or
// DT_UNKNOWN.
int remove_at(int dirfd, entry_name& path, int flags, unsigned char type)
{
    const char* name = path.name;
    if ((flags & (FT_FORCE | FT_INTERACTIVE)) == FT_FORCE && type != DT_DIR && type != DT_UNKNOWN) {
        // Nothing to ask and nothing to check: the unlink alone does it.
        if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT)
            return 0;
    }
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno == ENOENT) {
            if (flags & FT_FORCE)
                return 0;
            ob_perror_msg("cannot remove '%s'", path.get());
            return -1;
        }
        ob_perror_msg("cannot stat '%s'", path.get());
        return -1;
    }

    if (!S_ISDIR(st.st_mode)) {
        if ((flags & FT_INTERACTIVE) ||
            (!(flags & FT_FORCE) && !S_ISLNK(st.st_mode) && faccessat(dirfd, name, W_OK, 0) < 0 &&
                isatty(STDIN_FILENO))) {
            if (!ask("%s: remove '%s'? ", path.get()))
                return 0;
        }
        if (unlinkat(dirfd, name, 0) < 0) {
            ob_perror_msg("cannot remove '%s'", path.get());
            return -1;
        }
        return 0;
    }

    if (!(flags & FT_RECURSIVE)) {
        ob_error_msg("%s: is a directory", path.get());
        return -1;
    }
    if ((flags & FT_INTERACTIVE) ||
        (!(flags & FT_FORCE) && faccessat(dirfd, name, W_OK, 0) < 0 && isatty(STDIN_FILENO))) {
        if (!ask("%s: descend into directory '%s'? ", path.get()))
            return 0;
    }

    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat now;
    if (fstat(fd, &now) < 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        close(fd);
        return -1;
    }
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    int result = 0;
    const char* here = path.get();
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        entry_name sub {here, n};
        if (remove_at(fd, sub, flags, de->d_type) < 0)
            result = -1;
    }
    if (closedir(d) < 0) {
        ob_perror_msg("cannot close '%s'", here);
        return -1;
    }

    if ((flags & FT_INTERACTIVE) && !ask("%s: remove directory '%s'? ", here))
        return result;
    if (unlinkat(dirfd, name, AT_REMOVEDIR) < 0) {
        ob_perror_msg("cannot remove '%s'", here);
        return -1;
    }
    return result;
}

} // namespace

int remove_file(const char* path, int flags)
{
    entry_name top {nullptr, path};
    return remove_at(AT_FDCWD, top, flags, DT_UNKNOWN);
}
