// Walking a tree with a file action and a directory action.
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "filetree.h"
#include "ob_messages.h"
#include "ob_strings.h"

bool recursive_action(const char* path, unsigned flags, walk_action file_action,
    walk_action dir_action, void* data, int depth)
{
    struct stat st;
    bool follow = (flags & WALK_FOLLOW_LINKS) || (depth == 0 && (flags & WALK_FOLLOW_TOP_LINKS));
    if ((follow ? stat(path, &st) : lstat(path, &st)) < 0) {
        ob_simple_perror_msg(path);
        return false;
    }
    if (!S_ISDIR(st.st_mode))
        return file_action ? file_action(path, &st, data, depth) != 0 : true;
    if (!(flags & WALK_RECURSE))
        return dir_action ? dir_action(path, &st, data, depth) != 0 : true;

    if (!(flags & WALK_DEPTH_FIRST) && dir_action) {
        int r = dir_action(path, &st, data, depth);
        if (!r) {
            ob_simple_perror_msg(path);
            return false;
        }
        if (r == WALK_SKIP)
            return true;
    }

    // Where links are not to be followed, the directory is opened so that a
    // link put in its place since the status call is refused.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        errno = e;
        ob_simple_perror_msg(path);
        return false;
    }
    bool ok = true;
    while (struct dirent* de = readdir(d)) {
        char* sub = concat_subpath_file(path, de->d_name);
        if (!sub)
            continue;
        if (!recursive_action(sub, flags, file_action, dir_action, data, depth + 1))
            ok = false;
        free(sub);
    }
    closedir(d);

    if ((flags & WALK_DEPTH_FIRST) && dir_action && !dir_action(path, &st, data, depth)) {
        ob_simple_perror_msg(path);
        return false;
    }
    return ok;
}
