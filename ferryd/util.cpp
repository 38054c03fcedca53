// Small string, number, list and I/O helpers of ferryd.
#include "ferryd.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// Edits C strings in the caller's buffer, parses 32-bit numbers, waits on descriptors against
// deadlines and keeps a singly linked list. The list allocates its nodes but never frees the data
// they point to. Output goes through send_all(), which calls wait_fd() before each send();
// wait_fd() has ms_until() turn an absolute monotonic_ms() deadline into a poll timeout. A
// deadline of 0 means no time limit.
void cutto(char* s, size_t n)
{
    size_t len = strlen(s);
    if (n >= len) {
        s[0] = 0;
        return;
    }
    memmove(s, s + n, len - n + 1);
}

// Replaces every FROM in S by TO, scanning on after the inserted text, while
// the result stays below BOUND characters.  Returns the number of replacements.
int replace(char* s, const char* from, const char* to, size_t bound)
{
    size_t flen = strlen(from), tlen = strlen(to);
    if (flen == 0)
        return 0;
    int count = 0;
    char* p = s;
    while ((p = strstr(p, from)) != nullptr) {
        size_t len = strlen(s);
        // strstr() matched, so len is at least flen and the subtraction cannot wrap. Replacing "X"
        // by "YY" in "aXb" gives 3 - 1 + 2 = 4, which passes with bound 5 and stops with bound 4.
        if (len - flen + tlen >= bound)
            break;
        memmove(p + tlen, p + flen, strlen(p + flen) + 1);
        memcpy(p, to, tlen);
        p += tlen;
        count++;
    }
    return count;
}

// Writes the terminator after up to n characters, so dst needs n + 1 bytes.
char* mystrncpy(char* dst, const char* src, size_t n)
{
    size_t i = 0;
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

bool str_ieq(const char* a, const char* b)
{
    return strcasecmp(a, b) == 0;
}

bool str_iprefix(const char* s, const char* prefix)
{
    return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// The target is a 32-bit machine: strtoul saturates at 2^32-1 and "-n" is the
// 32-bit negation.  The same happens here on every host.
int32_t parse_num32(const char* s, int base)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v')
        s++;
    bool neg = false;
    if (*s == '-' || *s == '+') {
        neg = *s == '-';
        s++;
    }
    // strtoull() would take a second sign itself, so "+-5" has to be turned into 0 here.
    if (*s == '-' || *s == '+')
        return 0;
    errno = 0;
    unsigned long long v = strtoull(s, nullptr, base);
    uint32_t r;
    // Saturation ignores the sign: "-4294967296" becomes 2^32-1 and returns as -1, while "-5"
    // wraps to 4294967291 and returns as -5.
    if (errno == ERANGE || v > UINT32_MAX)
        r = UINT32_MAX;
    else
        r = neg ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    return static_cast<int32_t>(r);
}

bool ct_equal(const char* a, const char* b)
{
    size_t la = strlen(a), lb = strlen(b);
    // Starts nonzero on a length mismatch, since the loop compares just the common part and would
    // find "ab" equal to "abc".
    unsigned char diff = la != lb;
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

int cloexec_open(const char* path, int flags, mode_t mode)
{
    return open(path, flags | O_CLOEXEC, mode);
}

long long monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ms_until(long long deadline)
{
    if (deadline == 0)
        return -1;
    long long left = deadline - monotonic_ms();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Returns 1 when poll() reports an event, errors and hangups included, 0 at the deadline, and -1
// when the session is stopping or poll() fails. A signal restarts the loop, which checks for
// stopping again and waits just the time left.
int wait_fd(ferryd_session& s, int fd, short events, long long deadline)
{
    for (;;) {
        if (session_stopping(s))
            return -1;
        pollfd p {fd, events, 0};
        int r = poll(&p, 1, ms_until(deadline));
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

bool send_all(ferryd_session& s, int fd, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        // The deadline is renewed for each piece, so data_timeout limits a stall and not the whole
        // transfer.
        int w = wait_fd(s, fd, POLLOUT, monotonic_ms() + s.data_timeout * 1000LL);
        if (w <= 0)
            return false;
        // A closed peer gives an error instead of SIGPIPE, and a full socket buffer returns to the
        // timed wait instead of blocking here.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void ferryd_list_add(ferryd_list** list, void* data)
{
    auto* e = static_cast<ferryd_list*>(malloc(sizeof(ferryd_list)));
    if (!e)
        return;
    e->data = data;
    e->next = nullptr;
    if (!*list) {
        *list = e;
        return;
    }
    ferryd_list* p = *list;
    while (p->next)
        p = p->next;
    p->next = e;
}

int ferryd_list_count(ferryd_list* list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

void* ferryd_list_get(ferryd_list* list, int index)
{
    for (; list && index > 0; index--)
        list = list->next;
    return list ? list->data : nullptr;
}

void ferryd_list_del(ferryd_list** list, int index)
{
    // pp addresses the link to the node, so removing the head needs no special case.
    ferryd_list** pp = list;
    while (*pp && index > 0) {
        pp = &(*pp)->next;
        index--;
    }
    if (!*pp)
        return;
    ferryd_list* e = *pp;
    *pp = e->next;
    free(e);
}
