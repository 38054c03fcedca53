// Removing a file or a directory tree, with the questions of rm -i.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "filetree.h"
#include "libob.h"

namespace {

bool ask(const char* fmt, const char* path)
{
    fflush(stdout);
    char* q = xasprintf(fmt, applet_name, path);
    full_write(STDERR_FILENO, q, strlen(q));
    free(q);
    return ob_ask_confirmation();
}

// Removes the entry name of the directory dirfd; path is its full name for
// messages and questions.  Directories are entered through descriptors that
// refuse links, and their identity is checked against the status taken
// before, so a directory swapped for a link is never followed out of the tree.
int remove_at(int dirfd, const char* name, const char* path, int flags)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno == ENOENT) {
            if (flags & FT_FORCE)
                return 0;
            ob_perror_msg("cannot remove '%s'", path);
            return -1;
        }
        ob_perror_msg("cannot stat '%s'", path);
        return -1;
    }

    if (!S_ISDIR(st.st_mode)) {
        if ((flags & FT_INTERACTIVE) ||
            (!(flags & FT_FORCE) && !S_ISLNK(st.st_mode) &&
             faccessat(dirfd, name, W_OK, 0) < 0 && isatty(STDIN_FILENO))) {
            if (!ask("%s: remove '%s'? ", path))
                return 0;
        }
        if (unlinkat(dirfd, name, 0) < 0) {
            ob_perror_msg("cannot remove '%s'", path);
            return -1;
        }
        return 0;
    }

    if (!(flags & FT_RECURSIVE)) {
        ob_error_msg("%s: is a directory", path);
        return -1;
    }
    if ((flags & FT_INTERACTIVE) ||
        (!(flags & FT_FORCE) && faccessat(dirfd, name, W_OK, 0) < 0 && isatty(STDIN_FILENO))) {
        if (!ask("%s: descend into directory '%s'? ", path))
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
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        char* sub = concat_path_file(path, n);
        if (remove_at(fd, n, sub, flags) < 0)
            result = -1;
        free(sub);
    }
    if (closedir(d) < 0) {
        ob_perror_msg("cannot close '%s'", path);
        return -1;
    }

    if ((flags & FT_INTERACTIVE) && !ask("%s: remove directory '%s'? ", path))
        return result;
    if (unlinkat(dirfd, name, AT_REMOVEDIR) < 0) {
        ob_perror_msg("cannot remove '%s'", path);
        return -1;
    }
    return result;
}

}  // namespace

int remove_file(const char* path, int flags)
{
    return remove_at(AT_FDCWD, path, path, flags);
}
