// Making a directory, optionally with its parents.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "filetree.h"
#include "ob_xfuncs.h"

namespace {

int fail(mode_t saved, const char* what, const char* path)
{
    int e = errno;
    umask(saved);
    errno = e;
    ob_perror_msg("cannot %s directory '%s'", what, path);
    return -1;
}

} // namespace

int ob_make_directory(const char* path, long mode, int flags)
{
    const mode_t saved = umask(0);
    // Parents made on the way stay usable by their owner whatever the mask.
    umask(mode == -1 ? saved : saved & ~(mode_t)0300);

    // The final directory is made with the requested permissions at once (no
    // window with wider ones); set-id and sticky bits follow with chmod.
    auto make_final = [&](const char* p) {
        if (mode == -1)
            return mkdir(p, 0777);
        umask(0);
        return mkdir(p, (mode_t)mode & 0777);
    };

    bool existed = false;
    if (!(flags & FT_RECURSIVE)) {
        if (make_final(path) < 0)
            return fail(saved, "create", path);
    } else {
        char* buf = xstrdup(path);
        char* p = buf;
        for (;;) {
            while (*p == '/')
                p++;
            while (*p && *p != '/')
                p++;
            const char* rest = p;
            while (*rest == '/')
                rest++;
            bool last = *rest == '\0';
            char c = *p;
            *p = '\0';
            int rc = last ? make_final(buf) : mkdir(buf, 0777);
            if (rc < 0) {
                int e = errno;
                if (!is_directory(buf, true, nullptr)) {
                    errno = e;
                    int r = fail(saved, "create", buf);
                    free(buf);
                    return r;
                }
                if (last)
                    existed = true;
            }
            *p = c;
            if (last)
                break;
        }
        free(buf);
    }
    umask(saved);
    if (existed)
        return 0;
    if (mode != -1 && ((mode_t)mode & 07000) && chmod(path, (mode_t)mode) < 0) {
        ob_perror_msg("cannot %s directory '%s'", "set permissions of", path);
        return -1;
    }
    return 0;
}
