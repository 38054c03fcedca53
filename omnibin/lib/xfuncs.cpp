// Checked wrappers: memory, descriptors, files, sockets, ioctls.
#include "filetree.h"
#include "ob_regex.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// ---------------------------------------------------------------- memory
void* malloc_or_warn(size_t size)
{
    void* p = malloc(size);
    // malloc(0) may return null, so a null result counts as a failure only when size is not 0.
    // After the warning the null goes back to the caller, who has to test for it.
    if (!p && size)
        ob_error_msg("%s", ob_msg_memory_exhausted);
    return p;
}

void* xmalloc(size_t size)
{
    void* p = malloc(size);
    // Callers can skip the null test for sizes above 0, because failure does not return. For size
    // 0 a null may still come back, which is why xzalloc tests the pointer before clearing.
    if (!p && size)
        ob_error_msg_and_die("%s", ob_msg_memory_exhausted);
    return p;
}

void* xzalloc(size_t size)
{
    void* p = xmalloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

void* xrealloc(void* old, size_t size)
{
    // A null old makes this a plain allocation. The block may move, so a caller must replace its
    // old pointer with the result.
    void* p = realloc(old, size);
    if (!p && size)
        ob_error_msg_and_die("%s", ob_msg_memory_exhausted);
    return p;
}

char* xstrdup(const char* s)
{
    // Null in gives null out, so a null result means there was no input string; lack of memory
    // does not return.
    if (!s)
        return nullptr;
    char* t = strdup(s);
    if (!t)
        ob_error_msg_and_die("%s", ob_msg_memory_exhausted);
    return t;
}

char* xstrndup(const char* s, int n)
{
    if (!s)
        return nullptr;
    // strnlen looks at no more than n bytes, so s needs no terminator within them. A negative n
    // counts as 0 and gives an empty string; "abcdef" with n = 3 gives "abc".
    size_t len = strnlen(s, n < 0 ? 0 : (size_t)n);
    char* t = (char*)xmalloc(len + 1);
    memcpy(t, s, len);
    t[len] = '\0';
    return t;
}

char* xasprintf(const char* fmt, ...)
{
    char* s;
    va_list p;
    va_start(p, fmt);
    int r = vasprintf(&s, fmt, p);
    va_end(p);
    // After a failure s holds no usable pointer, so it must not reach the caller. On success the
    // caller frees the string.
    if (r < 0)
        ob_error_msg_and_die("%s", ob_msg_memory_exhausted);
    return s;
}

// ---------------------------------------------------------------- reading and writing
ssize_t safe_read(int fd, void* buf, size_t n)
{
    ssize_t r;
    // Only a call broken off by a signal is repeated. Short counts and the 0 at end of input pass
    // through unchanged.
    do
        r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t safe_write(int fd, const void* buf, size_t n)
{
    ssize_t r;
    do
        r = write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t full_write(int fd, const void* buf, size_t n)
{
    const char* p = (const char*)buf;
    size_t total = 0;
    // With n = 10 and a first write of 4 bytes, the next round writes 6 bytes from offset 4. On an
    // error the negative result is returned and the bytes already written are not reported.
    while (total < n) {
        ssize_t w = safe_write(fd, p + total, n - total);
        if (w < 0)
            return w;
        // A zero count makes no progress and would keep the loop running, so it becomes an error.
        // errno is set by hand because a write that returned 0 did not set it.
        if (w == 0) {
            errno = ENOSPC;
            return -1;
        }
        total += (size_t)w;
    }
    return (ssize_t)total;
}

ssize_t read_fully(int fd, void* buf, size_t n)
{
    char* p = (char*)buf;
    size_t total = 0;
    while (total < n) {
        ssize_t r = safe_read(fd, p + total, n - total);
        if (r < 0)
            return r;
        // End of input is no error: the count so far is returned, so a result below n means the
        // data ran out.
        if (r == 0)
            break;
        total += (size_t)r;
    }
    return (ssize_t)total;
}

void xwrite(int fd, const void* buf, size_t n)
{
    if (n == 0)
        return;
    if (full_write(fd, buf, n) != (ssize_t)n)
        ob_error_msg_and_die("short write");
}

ssize_t open_read_close(const char* path, void* buf, size_t n)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    ssize_t r = read_fully(fd, buf, n);
    // close may overwrite errno, so the value left by the read is kept across it for the caller.
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

char* xmalloc_open_read_close(const char* path, size_t* size_inout)
{
    // On entry *size_inout is the most bytes to read, on return it is the number read. Without the
    // pointer the limit is 2 GiB less one byte.
    size_t limit = size_inout ? *size_inout : 2147483647u;
    int fd = xopen(path, O_RDONLY);
    // Most /proc files (and pipes) cannot seek to their end: they tell no
    // size, like the /proc files that report 0, and are read up to the cap.
    off_t size = lseek(fd, 0, SEEK_END);
    // A successful probe has moved the offset to the end. It has to go back to 0, or read_fully
    // would find nothing to read.
    if (size < 0)
        size = 0;
    else
        xlseek(fd, 0, SEEK_SET);
    size_t want = (size_t)size | 1023;
    if (want > limit)
        want = limit;
    // The extra byte is for the terminator and lies outside the limit: with a limit of 100 the
    // buffer has 101 bytes.
    char* buf = (char*)xmalloc(want + 1);
    ssize_t got = read_fully(fd, buf, want);
    if (got < 0)
        ob_perror_msg_and_die("'%s'", path);
    close(fd);
    buf = (char*)xrealloc(buf, (size_t)got + 1);
    buf[got] = '\0';
    if (size_inout)
        *size_inout = (size_t)got;
    return buf;
}

// ---------------------------------------------------------------- opening
int xopen_mode(const char* path, int flags, int mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        ob_perror_msg_and_die("can't open '%s'", path);
    return fd;
}

int xopen(const char* path, int flags)
{
    // The mode matters only when flags create the file, and the umask reduces it: 0666 under umask
    // 022 gives 0644.
    return xopen_mode(path, flags, 0666);
}

int open3_or_warn(const char* path, int flags, int mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        ob_perror_msg("can't open '%s'", path);
    return fd;
}

int open_or_warn(const char* path, int flags)
{
    return open3_or_warn(path, flags, 0666);
}

FILE* xfopen(const char* path, const char* mode)
{
    FILE* f = fopen(path, mode);
    if (!f)
        ob_perror_msg_and_die("can't open '%s'", path);
    return f;
}

FILE* fopen_or_warn(const char* path, const char* mode)
{
    FILE* f = fopen(path, mode);
    if (!f) {
        ob_simple_perror_msg(path);
        // The reason for the failure is gone after the message, so callers can go only by the null
        // result.
        errno = 0;
    }
    return f;
}

DIR* xopendir(const char* path)
{
    DIR* d = opendir(path);
    if (!d)
        ob_perror_msg_and_die("can't open '%s'", path);
    return d;
}

DIR* warn_opendir(const char* path)
{
    DIR* d = opendir(path);
    if (!d)
        ob_perror_msg("can't open '%s'", path);
    return d;
}

void xstat(const char* path, struct stat* buf)
{
    if (stat(path, buf))
        ob_perror_msg_and_die("can't stat '%s'", path);
}

off_t xlseek(int fd, off_t offset, int whence)
{
    off_t r = lseek(fd, offset, whence);
    if (r == (off_t)-1) {
        // The offset is printed only for SEEK_SET, where it is an absolute position.
        if (whence == SEEK_SET)
            ob_perror_msg_and_die("lseek(%lu)", (unsigned long)offset);
        ob_perror_msg_and_die("lseek");
    }
    return r;
}

void xchdir(const char* path)
{
    if (chdir(path))
        ob_perror_msg_and_die("chdir(%s)", path);
}

void xsetuid(uid_t uid)
{
    // A failed change must not be ignored, or the program would run on under the old user. Callers
    // changing both ids need xsetgid first, since a process that has given up root may no longer
    // change its group.
    if (setuid(uid))
        ob_perror_msg_and_die("setuid");
}

void xsetgid(gid_t gid)
{
    if (setgid(gid))
        ob_perror_msg_and_die("setgid");
}

// ---------------------------------------------------------------- sockets and ioctls
int xsocket(int family, int type, int protocol)
{
    int fd = socket(family, type, protocol);
    if (fd < 0)
        ob_perror_msg_and_die("socket");
    return fd;
}

void xbind(int fd, const struct sockaddr* sa, socklen_t len)
{
    if (bind(fd, sa, len))
        ob_perror_msg_and_die("bind");
}

ssize_t xsendto(int fd, const void* buf, size_t n, const struct sockaddr* to, socklen_t tolen)
{
    ssize_t r = sendto(fd, buf, n, 0, to, tolen);
    if (r < 0)
        ob_perror_msg_and_die("sendto");
    return r;
}

int ob_xioctl(int fd, unsigned long request, void* arg, const char* name)
{
    int r = ioctl(fd, request, arg);
    if (r < 0)
        ob_simple_perror_msg_and_die(name);
    return r;
}

int ob_ioctl_or_warn(int fd, unsigned long request, void* arg, const char* name)
{
    int r = ioctl(fd, request, arg);
    if (r < 0)
        ob_simple_perror_msg(name);
    return r;
}

int ioctl_or_perror_and_die(int fd, unsigned long request, void* arg, const char* fmt, ...)
{
    int r = ioctl(fd, request, arg);
    if (r < 0) {
        // errno is saved first, because the calls that follow could change it before strerror
        // reads it.
        int e = errno;
        va_list p;
        va_start(p, fmt);
        ob_verror_msg(fmt, p, strerror(e));
        va_end(p);
        xfunc_die();
    }
    return r;
}

void close_on_exec_on(int fd)
{
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int device_open(const char* path, int mode)
{
    int fd = -1;
    for (int i = 0; i < 5; i++) {
        // O_NONBLOCK keeps the open from waiting on the device. Up to five tries follow each other
        // without a pause, and errno is that of the last one.
        fd = open(path, mode | O_NONBLOCK, 0600);
        if (fd >= 0)
            break;
    }
    // The flag was added only for the open, so it is taken off again unless the caller asked for
    // it.
    if (fd >= 0 && !(mode & O_NONBLOCK))
        fcntl(fd, F_SETFL, mode);
    return fd;
}

int safe_poll(struct pollfd* fds, nfds_t n, int timeout_ms)
{
    for (;;) {
        int r = poll(fds, n, timeout_ms);
        if (r >= 0)
            return r;
        if (errno == EINTR || errno == ENOMEM) {
            // Each retry takes 1 ms off a positive timeout, whatever time has passed: 500 becomes
            // 499. A timeout of 0 or below stays as it is, so a negative one still waits without
            // limit.
            if (timeout_ms > 0)
                timeout_ms--;
            continue;
        }
        ob_simple_perror_msg("poll");
        return r;
    }
}

// The copy buffer is larger than a page: nothing outside sees its size, and
// fewer system calls make cat and file copies faster.
enum { COPY_BUFSIZE = 64 * 1024 };

off_t ob_copyfd_eof(int from, int to)
{
    if (from < 0)
        return -1;
    char* buf = (char*)xmalloc(COPY_BUFSIZE);
    off_t total = 0;
    for (;;) {
        ssize_t r = safe_read(from, buf, COPY_BUFSIZE);
        if (r == 0)
            break;
        if (r < 0) {
            ob_simple_perror_msg(ob_msg_read_error);
            total = -1;
            break;
        }
        // With a negative to the data is read and counted but not written.
        if (to >= 0 && full_write(to, buf, (size_t)r) != r) {
            ob_simple_perror_msg(ob_msg_write_error);
            total = -1;
            break;
        }
        total += r;
    }
    free(buf);
    return total;
}

void xprint_and_close_file(FILE* f)
{
    // The copy writes straight to descriptor 1, past the stdio buffer, so text printed earlier has
    // to go out first to keep its place.
    ob_fflush_stdout();
    off_t r = ob_copyfd_eof(fileno(f), 1);
    fclose(f);
    if (r < 0)
        xfunc_die();
}

char* xmalloc_readlink(const char* path)
{
    char* buf = nullptr;
    size_t size = 0;
    for (;;) {
        size += 80;
        buf = (char*)xrealloc(buf, size);
        ssize_t r = readlink(path, buf, size);
        if (r < 0) {
            free(buf);
            return nullptr;
        }
        // readlink adds no terminator and cuts a long target without an error, so a full buffer
        // may be a cut one. A target of 79 bytes fits the first 80; one of 80 bytes needs the
        // round with 160.
        if ((size_t)r < size) {
            buf[r] = '\0';
            return buf;
        }
    }
}

char* xmalloc_readlink_or_warn(const char* path)
{
    char* r = xmalloc_readlink(path);
    if (!r)
        ob_error_msg("%s: cannot read link (not a symlink?)", path);
    return r;
}

char* xrealloc_getcwd_or_warn(char* buf)
{
    size_t size = 192;
    for (;;) {
        buf = (char*)xrealloc(buf, size);
        if (getcwd(buf, size))
            break;
        // ERANGE means the buffer is too small, and the sizes tried are 192, 256, 320 and so on.
        // For other errors buf is freed, so the caller's old pointer is dead even when null is
        // returned.
        if (errno != ERANGE) {
            ob_simple_perror_msg("getcwd");
            free(buf);
            return nullptr;
        }
        size += 64;
    }
    return (char*)xrealloc(buf, strlen(buf) + 1);
}

bool is_directory(const char* path, bool follow_links, struct stat* statbuf)
{
    struct stat local;
    if (!statbuf)
        statbuf = &local;
    // With lstat a symbolic link to a directory is judged as a link, so the answer is false.
    int r = follow_links ? stat(path, statbuf) : lstat(path, statbuf);
    return r == 0 && S_ISDIR(statbuf->st_mode);
}

void xregcomp(regex_t* re, const char* pattern, int flags)
{
    int r = regcomp(re, pattern, flags);
    if (r) {
        char text[256];
        regerror(r, re, text, sizeof(text));
        ob_error_msg_and_die("xregcomp: %s", text);
    }
}

// ---------------------------------------------------------------- line readers
char* ob_get_chunk_from_file(FILE* f, int* end)
{
    char* buf = nullptr;
    int len = 0, size = 0;
    int c;
    while ((c = getc(f)) != EOF) {
        // One byte stays free for the terminator: the buffer grows from 80 to 160 when len reaches
        // 79, before that character is stored.
        if (len + 1 >= size) {
            size += 80;
            buf = (char*)xrealloc(buf, (size_t)size);
        }
        buf[len++] = (char)c;
        // A newline ends the chunk only if the caller passed end; otherwise reading goes on to a
        // NUL or the end of the file. The ending character is kept and counted in len.
        if (c == '\0' || (end && c == '\n'))
            break;
    }
    if (end)
        *end = len;
    // No buffer means that not one character was read, which is how callers see the end of the
    // file. An empty line still gives "\n".
    if (!buf)
        return nullptr;
    buf[len] = '\0';
    return (char*)xrealloc(buf, (size_t)len + 1);
}

char* xmalloc_fgets(FILE* f)
{
    int n;
    return ob_get_chunk_from_file(f, &n);
}

char* xmalloc_getline(FILE* f)
{
    int n;
    char* s = ob_get_chunk_from_file(f, &n);
    // The last line of a file may lack a newline, and a chunk may end with a NUL instead, so the
    // last character is tested before it is replaced.
    if (s && n && s[n - 1] == '\n')
        s[n - 1] = '\0';
    return s;
}
