// Copying a file or a directory tree, with links, special files and the
// preservation of owner, mode and times.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "filetree.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

namespace {

// Nothing outside sees this size; larger blocks move large files faster.
constexpr size_t COPY_BLOCK = 128 * 1024;
char* copy_buffer;

off_t copy_by_blocks(int from, int to, off_t total)
{
    if (!copy_buffer)
        copy_buffer = (char*)xmalloc(COPY_BLOCK);
    for (;;) {
        ssize_t r = safe_read(from, copy_buffer, COPY_BLOCK);
        if (r == 0)
            return total;
        if (r < 0) {
            ob_simple_perror_msg(ob_msg_read_error);
            return -1;
        }
        if (to >= 0 && full_write(to, copy_buffer, (size_t)r) != r) {
            ob_simple_perror_msg(ob_msg_write_error);
            return -1;
        }
        total += r;
    }
}

// from is known to be a regular file of this size (or size < 0: unknown).
off_t copy_fd(int from, int to, off_t size)
{
    off_t total = 0;
    if (to >= 0 && size > (off_t)COPY_BLOCK) {
        // Let the kernel move the data.  Any failure falls back to the block
        // loop, which goes on from the current offset and reports the error.
        struct stat out;
        bool range = fstat(to, &out) == 0 && S_ISREG(out.st_mode);
        for (;;) {
            constexpr size_t chunk = 1u << 30;
            ssize_t n = range ? copy_file_range(from, nullptr, to, nullptr, chunk, 0)
                              : sendfile(to, from, nullptr, chunk);
            if (n > 0) {
                total += n;
                continue;
            }
            if (n == 0 && total >= size)
                return total; // at the end (a short count goes on by blocks)
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && range && total == 0) {
                range = false; // other file systems or an old kernel: try sendfile
                continue;
            }
            break;
        }
    }
    return copy_by_blocks(from, to, total);
}

// Copies LEN bytes (fewer when the source ends first) between the current
// offsets; false after reporting a failure.
bool copy_span(int from, int to, off_t len, bool* use_range)
{
    while (len > 0) {
        size_t want = len > (off_t)(1u << 30) ? (size_t)1 << 30 : (size_t)len;
        if (*use_range) {
            ssize_t n = copy_file_range(from, nullptr, to, nullptr, want, 0);
            if (n > 0) {
                len -= n;
                continue;
            }
            if (n == 0)
                return true;
            if (errno != EINTR)
                *use_range = false; // the block loop retries and reports
            continue;
        }
        if (!copy_buffer)
            copy_buffer = (char*)xmalloc(COPY_BLOCK);
        ssize_t r = safe_read(from, copy_buffer, want < COPY_BLOCK ? want : COPY_BLOCK);
        if (r == 0)
            return true;
        if (r < 0) {
            ob_simple_perror_msg(ob_msg_read_error);
            return false;
        }
        if (full_write(to, copy_buffer, (size_t)r) != r) {
            ob_simple_perror_msg(ob_msg_write_error);
            return false;
        }
        len -= r;
    }
    return true;
}

// A source with holes (fewer blocks than its size needs): only its data is
// copied, and the holes stay holes in the copy.  Returns -2 when the file
// system cannot tell where the data lies, so that the caller copies it all.
off_t copy_sparse(int from, int to, off_t size)
{
    bool use_range = true;
    off_t pos = 0;
    while (pos < size) {
        off_t data = lseek(from, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break; // a hole up to the end
        if (data < 0 && pos == 0 && (errno == EINVAL || errno == EOPNOTSUPP))
            return -2;
        off_t hole = data < 0 ? -1 : lseek(from, data, SEEK_HOLE);
        if (hole < 0 || lseek(from, data, SEEK_SET) < 0) {
            ob_simple_perror_msg(ob_msg_read_error);
            return -1;
        }
        if (lseek(to, data, SEEK_SET) < 0) {
            ob_simple_perror_msg(ob_msg_write_error);
            return -1;
        }
        if (!copy_span(from, to, hole - data, &use_range))
            return -1;
        pos = hole;
    }
    if (pos < size)
        pos = size;
    if (ftruncate(to, pos) < 0) {
        ob_simple_perror_msg(ob_msg_write_error);
        return -1;
    }
    return pos;
}

void preserve_warning(const char* what, const char* dest)
{
    ob_perror_msg("cannot preserve %s of '%s'", what, dest);
}

// Times, then owner, then mode, all through the open destination, so that a
// name swapped for a link meanwhile cannot redirect them.
void preserve_by_fd(int fd, const struct stat* src, const char* dest)
{
    const struct timespec ts[2] = {src->st_atim, src->st_mtim};
    if (futimens(fd, ts) < 0)
        preserve_warning("times", dest);
    mode_t mode = src->st_mode & 07777;
    if (fchown(fd, src->st_uid, src->st_gid) < 0) {
        preserve_warning("ownership", dest);
        mode &= ~(mode_t)(S_ISUID | S_ISGID);
    }
    if (fchmod(fd, mode) < 0)
        preserve_warning("permissions", dest);
}

// Special files cannot be opened safely (a device might act on open); their
// calls refuse to follow a link instead.
void preserve_by_name(const struct stat* src, const char* dest)
{
    const struct timespec ts[2] = {src->st_atim, src->st_mtim};
    if (utimensat(AT_FDCWD, dest, ts, AT_SYMLINK_NOFOLLOW) < 0)
        preserve_warning("times", dest);
    mode_t mode = src->st_mode & 07777;
    if (fchownat(AT_FDCWD, dest, src->st_uid, src->st_gid, AT_SYMLINK_NOFOLLOW) < 0) {
        preserve_warning("ownership", dest);
        mode &= ~(mode_t)(S_ISUID | S_ISGID);
    }
    if (fchmodat(AT_FDCWD, dest, mode, AT_SYMLINK_NOFOLLOW) < 0) {
        // Without /proc the C library cannot do the no-follow form.
        struct stat st;
        if (errno == EOPNOTSUPP || lstat(dest, &st) < 0 || S_ISLNK(st.st_mode) ||
            chmod(dest, mode) < 0)
            preserve_warning("permissions", dest);
    }
}

mode_t current_umask()
{
    mode_t m = umask(0);
    umask(m);
    return m;
}

int make_link(const char* source, const char* dest, int flags)
{
    // Called, not taken by address: the loader binds neither before it is used.
    auto make = [&] { return (flags & FT_SYMLINK) ? symlink(source, dest) : link(source, dest); };
    if (make() == 0)
        return 0;
    if (errno == EEXIST) {
        int c = confirm_and_unlink(dest, flags);
        if (c <= 0)
            return c;
        if (make() == 0)
            return 0;
    }
    ob_perror_msg("cannot create link '%s'", dest);
    return -1;
}

int copy_dir(const char* source, const char* dest, int flags, const struct stat* src,
    bool dest_exists, struct stat* dst)
{
    if (!(flags & FT_RECURSIVE)) {
        ob_error_msg("omitting directory '%s'", source);
        return -1;
    }
    if (is_in_ino_dev_hashtable(src)) {
        ob_error_msg("recursion detected, omitting directory '%s'", source);
        return -1;
    }
    bool created = false;
    if (dest_exists) {
        if (!S_ISDIR(dst->st_mode)) {
            ob_error_msg("target '%s' is not a directory", dest);
            return -1;
        }
    } else {
        mode_t saved = umask(0);
        mode_t m = src->st_mode & 07777;
        if (!(flags & FT_PRESERVE))
            m &= ~saved;
        int rc = mkdir(dest, m | 0700);
        umask(saved);
        if (rc < 0) {
            ob_perror_msg("cannot create directory '%s'", dest);
            return -1;
        }
        created = true;
        if (lstat(dest, dst) < 0) {
            ob_perror_msg("cannot stat '%s'", dest);
            return -1;
        }
    }
    add_to_ino_dev_hashtable(dst, nullptr);

    int result = 0;
    if (DIR* d = opendir(source)) {
        while (struct dirent* de = readdir(d)) {
            char* s = concat_subpath_file(source, de->d_name);
            if (!s)
                continue;
            char* t = concat_path_file(dest, de->d_name);
            if (copy_file(s, t, flags) < 0)
                result = -1;
            free(s);
            free(t);
        }
        closedir(d);
    } else {
        result = -1;
    }

    if (!created && !(flags & FT_PRESERVE))
        return result;
    int fd = open(dest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        preserve_warning("permissions", dest);
        return result;
    }
    if (created && fchmod(fd, src->st_mode & 07777 & ~current_umask()) < 0)
        preserve_warning("permissions", dest);
    if (flags & FT_PRESERVE)
        preserve_by_fd(fd, src, dest);
    close(fd);
    return result;
}

int copy_regular(const char* source, const char* dest, int flags, const struct stat* src,
    bool dest_exists, const struct stat* dst)
{
    int in = open_or_warn(source, O_RDONLY);
    if (in < 0)
        return -1;
    const mode_t mode = src->st_mode & 07777;
    int oflags = O_WRONLY | O_CREAT | O_EXCL;
    if (dest_exists && !(flags & (FT_INTERACTIVE | FT_RECURSIVE)) && !S_ISLNK(dst->st_mode))
        oflags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    int out = open(dest, oflags, mode);
    if (out < 0) {
        if (!dest_exists && errno != EEXIST) {
            // nothing there to replace: say why it could not be made
            ob_perror_msg("can't open '%s'", dest);
            close(in);
            return -1;
        }
        int c = confirm_and_unlink(dest, flags);
        if (c <= 0) {
            close(in);
            return c;
        }
        out = open3_or_warn(dest, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (out < 0) {
            close(in);
            return -1;
        }
    }
    off_t copied = -2;
    struct stat out_st;
    if (S_ISREG(src->st_mode) && src->st_blocks * 512 < src->st_size && fstat(out, &out_st) == 0 &&
        S_ISREG(out_st.st_mode)) {
        copied = copy_sparse(in, out, src->st_size);
        if (copied == -2 && (lseek(in, 0, SEEK_SET) < 0 || lseek(out, 0, SEEK_SET) < 0))
            copied = -1;
    }
    if (copied == -2)
        copied = copy_fd(in, out, src->st_size);
    int result = copied < 0 ? -1 : 0;
    // A partial copy keeps the times of its making, so it never looks whole.
    if (result == 0 && (flags & FT_PRESERVE))
        preserve_by_fd(out, src, dest);
    if (close(out) < 0) {
        ob_perror_msg("cannot close '%s'", dest);
        result = -1;
    }
    close(in);
    return result;
}

int copy_other(
    const char* source, const char* dest, int flags, const struct stat* src, bool dest_exists)
{
    if (dest_exists) {
        int c = confirm_and_unlink(dest, flags);
        if (c <= 0)
            return c;
    }
    if (S_ISCHR(src->st_mode) || S_ISBLK(src->st_mode) || S_ISFIFO(src->st_mode) ||
        S_ISSOCK(src->st_mode)) {
        if (mknod(dest, src->st_mode, src->st_rdev) < 0) {
            ob_perror_msg("cannot create '%s'", dest);
            return -1;
        }
        if (flags & FT_PRESERVE)
            preserve_by_name(src, dest);
        return 0;
    }
    if (S_ISLNK(src->st_mode)) {
        // An unreadable link is a failure: a move must not drop the source.
        char* target = xmalloc_readlink_or_warn(source);
        if (!target)
            return -1;
        int rc = symlink(target, dest);
        free(target);
        if (rc < 0) {
            ob_perror_msg("cannot create symlink '%s'", dest);
            return -1;
        }
        if ((flags & FT_PRESERVE) && lchown(dest, src->st_uid, src->st_gid) < 0)
            preserve_warning("ownership", dest);
        return 0;
    }
    ob_error_msg("unrecognized file '%s' with mode %x", source, (unsigned)src->st_mode);
    return -1;
}

} // namespace

off_t ob_copyfd_fast(int from, int to)
{
    if (from < 0)
        return -1;
    struct stat st;
    off_t size = (fstat(from, &st) == 0 && S_ISREG(st.st_mode)) ? st.st_size : -1;
    return copy_fd(from, to, size);
}

int copy_file(const char* source, const char* dest, int flags)
{
    struct stat src, dst;
    int rc = (flags & FT_DEREFERENCE) ? stat(source, &src) : lstat(source, &src);
    if (rc < 0) {
        if (flags & (FT_HARDLINK | FT_SYMLINK))
            return make_link(source, dest, flags);
        ob_perror_msg("cannot stat '%s'", source);
        return -1;
    }
    bool dest_exists = false;
    if (lstat(dest, &dst) < 0) {
        if (errno != ENOENT) {
            ob_perror_msg("cannot stat '%s'", dest);
            return -1;
        }
    } else {
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
            ob_error_msg("'%s' and '%s' are the same file", source, dest);
            return -1;
        }
        dest_exists = true;
    }
    if (S_ISDIR(src.st_mode))
        return copy_dir(source, dest, flags, &src, dest_exists, &dst);
    if (flags & (FT_HARDLINK | FT_SYMLINK))
        return make_link(source, dest, flags);
    if (S_ISREG(src.st_mode))
        return copy_regular(source, dest, flags, &src, dest_exists, &dst);
    return copy_other(source, dest, flags, &src, dest_exists);
}
