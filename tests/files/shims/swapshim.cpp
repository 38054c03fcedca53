/* Preloaded by the tests to win a race on purpose: the first time the
 * program makes one of the calls listed in $SWAP_ON (open, openat, opendir,
 * utimensat, utimes, chmod, chown) on a file named like $SWAP_PATH's last
 * component, $SWAP_PATH is renamed aside and replaced by
 * a symbolic link to $SWAP_TARGET, and only then does the call go on.  A
 * program that acts by name after checking follows the link; one that holds
 * descriptors does not.
 * With $MKDIR_LOG set, every mkdir is logged there with the permissions it
 * really asks for (mode less umask), to show there is no window in which a
 * new directory is wider than requested. */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

extern "C" {

static int swapped;

static void maybe_swap(const char* fn, const char* path)
{
    const char* on = getenv("SWAP_ON");
    if (!on || !strstr(on, fn))
        return;
    const char* victim = getenv("SWAP_PATH");
    const char* target = getenv("SWAP_TARGET");
    if (swapped || !victim || !target || !path)
        return;
    const char* vb = strrchr(victim, '/');
    vb = vb ? vb + 1 : victim;
    const char* pb = strrchr(path, '/');
    pb = pb ? pb + 1 : path;
    if (strcmp(vb, pb) != 0)
        return;
    swapped = 1;
    char aside[4096];
    snprintf(aside, sizeof aside, "%s.aside", victim);
    if (rename(victim, aside) == 0 && symlink(target, victim) == 0) {
        const char* log = getenv("SWAP_LOG");
        if (log) {
            int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                if (write(fd, "swapped\n", 8) < 0)
                    swapped = 1;
                close(fd);
            }
        }
    }
}

#define REAL(name) ((decltype(&name))dlsym(RTLD_NEXT, #name))

static int open_common(const char* fn, int dirfd, const char* path, int flags, mode_t mode)
{
    maybe_swap("openat", path);
    int (*real)(int, const char*, int, ...) =
        (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, fn);
    return real(dirfd, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    va_end(ap);
    return open_common("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    va_end(ap);
    return open_common("openat64", dirfd, path, flags, mode);
}

static int open_plain(const char* fn, const char* path, int flags, mode_t mode)
{
    maybe_swap("open", path);
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, fn);
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    va_end(ap);
    return open_plain("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    va_end(ap);
    return open_plain("open64", path, flags, mode);
}

DIR* opendir(const char* path)
{
    maybe_swap("opendir", path);
    return REAL(opendir)(path);
}

int utimensat(int dirfd, const char* path, const struct timespec t[2], int flags)
{
    maybe_swap("utimensat", path);
    return REAL(utimensat)(dirfd, path, t, flags);
}

int utimes(const char* path, const struct timeval t[2])
{
    maybe_swap("utimes", path);
    return REAL(utimes)(path, t);
}

int chmod(const char* path, mode_t mode)
{
    maybe_swap("chmod", path);
    return REAL(chmod)(path, mode);
}

int chown(const char* path, uid_t u, gid_t g)
{
    maybe_swap("chown", path);
    return REAL(chown)(path, u, g);
}

int mkdir(const char* path, mode_t mode)
{
    const char* log = getenv("MKDIR_LOG");
    if (log) {
        mode_t mask = umask(0);
        umask(mask);
        int fd = REAL(open)(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            char buf[4200];
            int n = snprintf(buf, sizeof buf, "%s %o\n", path, (unsigned)(mode & ~mask & 07777));
            if (write(fd, buf, (size_t)n) < 0)
                n = 0;
            close(fd);
        }
    }
    return REAL(mkdir)(path, mode);
}

} // extern "C"
