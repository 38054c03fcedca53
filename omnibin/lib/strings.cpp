// String, path and list helpers, terminal size, clocks, device numbers, CRC.
#include "ob_strings.h"
#include "ob_xfuncs.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <termios.h>

// Builds and takes apart paths and texts, handles a linked list, and reads the terminal size and
// the monotonic clock, with device-number packing and CRC tables besides. Most functions stand
// alone; concat_path_file is the shared step under concat_subpath_file and ob_simplify_path.
// Ownership differs: joined and simplified paths are heap texts the caller frees, while the skip
// and last-component functions return pointers into the caller's own string. itoa returns a static
// buffer that its next call overwrites, so copy the text if it must last.
const char* itoa(int n)
{
    // By hand rather than with snprintf: the shell calls this at start-up,
    // and printf's machinery would be paged in for one number.
    static char buf[12];
    char* p = buf + sizeof buf - 1;
    *p = '\0';
    // Negating as unsigned handles INT_MIN, which has no positive int: it becomes 2147483648. With
    // sign and NUL that text fills the 12 bytes exactly.
    unsigned v = n < 0 ? 0u - unsigned(n) : unsigned(n);
    do
        *--p = char('0' + v % 10);
    while (v /= 10);
    if (n < 0)
        *--p = '-';
    return p;
}

char* last_char_is(const char* s, int c)
{
    if (!s || !*s)
        return nullptr;
    const char* last = s + strlen(s) - 1;
    return *last == c ? (char*)last : nullptr;
}

char* concat_path_file(const char* path, const char* name)
{
    if (!path)
        path = "";
    // Exactly one slash joins the parts: "/a/" and "/b" give "/a/b". A null or empty path gives
    // "/b", not a relative name.
    const char* slash = last_char_is(path, '/') ? "" : "/";
    while (*name == '/')
        name++;
    return xasprintf("%s%s%s", path, slash, name);
}

char* concat_subpath_file(const char* path, const char* name)
{
    // Null tells a directory walk to skip the entry; recursive_action would otherwise descend into
    // "." and ".." without end. A name such as "..." passes.
    if (name && name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
        return nullptr;
    return concat_path_file(path, name);
}

const char* ob_basename(const char* path)
{
    // a loop of its own: the frame calls this at every start, before any
    // other string function of the C library is needed (each costs the loader
    // a lookup on its first call)
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '/')
            base = p + 1;
    return base;
}

char* ob_get_last_path_component_nostrip(const char* path)
{
    const char* slash = strrchr(path, '/');
    // "/" is returned whole, but "/usr/" gives an empty text, because the trailing slash is not
    // removed here.
    if (!slash || (slash == path && !slash[1]))
        return (char*)path;
    return (char*)slash + 1;
}

char* ob_get_last_path_component_strip(char* path)
{
    char* slash = last_char_is(path, '/');
    // Cuts the caller's string in place: "/usr/lib//" gives "lib". Stopping at path keeps one
    // slash, so "///" becomes "/".
    if (slash)
        while (*slash == '/' && slash != path)
            *slash-- = '\0';
    return ob_get_last_path_component_nostrip(path);
}

char* ob_simplify_path(const char* path)
{
    char* s;
    if (path[0] == '/') {
        s = xstrdup(path);
    } else {
        char* cwd = xrealloc_getcwd_or_warn(nullptr);
        if (!cwd)
            return nullptr;
        s = concat_path_file(cwd, path);
        free(cwd);
    }
    // Rewrite in place: r reads, w writes; w never passes r.
    char* w = s;
    const char* r = s;
    while (*r) {
        while (*r == '/')
            r++;
        if (!*r)
            break;
        const char* comp = r;
        while (*r && *r != '/')
            r++;
        size_t len = (size_t)(r - comp);
        if (len == 1 && comp[0] == '.')
            continue;
        if (len == 2 && comp[0] == '.' && comp[1] == '.') {
            // Backs up over the last component and its slash: "/a/b/../c" shrinks to "/a" and then
            // becomes "/a/c". At the root w stays at s, so "/.." ends as "/". The work is on text
            // alone; links are not resolved.
            while (w > s && *--w != '/') { }
            continue;
        }
        *w++ = '/';
        memmove(w, comp, len);
        w += len;
    }
    if (w == s)
        *w++ = '/';
    *w = '\0';
    return s;
}

char* safe_strncpy(char* dst, const char* src, size_t size)
{
    if (!size)
        return dst;
    // At most size - 1 bytes of src are read, so src needs no NUL within that range. "abcdef" with
    // size 4 gives "abc". Unlike strncpy, the rest of dst is not padded.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char* skip_whitespace(const char* s)
{
    while (isspace((unsigned char)*s))
        s++;
    return (char*)s;
}

char* skip_non_whitespace(const char* s)
{
    while (*s && !isspace((unsigned char)*s))
        s++;
    return (char*)s;
}

char* str_tolower(char* s)
{
    for (char* p = s; *p; p++)
        *p = (char)tolower((unsigned char)*p);
    return s;
}

// The list is a run of NUL-terminated strings closed by an empty one: in "on\0off\0", "off" is 1.
// An empty key is therefore never found.
int index_in_strings(const char* list, const char* key)
{
    for (int i = 0; *list; i++) {
        if (strcmp(list, key) == 0)
            return i;
        list += strlen(list) + 1;
    }
    return -1;
}

char ob_process_escape_sequence(const char** cursor)
{
    const char* p = *cursor;
    int base = 8, max_digits = 3;
    if (*p == 'x') {
        base = 16;
        max_digits = 2;
        p++;
    }
    unsigned value = 0;
    int digits = 0;
    while (digits < max_digits) {
        unsigned char c = (unsigned char)*p;
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // Stops before the value outgrows a byte: octal "400" takes "40" (32), since 32 * 8 = 256,
        // and leaves the last 0 unread.
        if (d >= (unsigned)base || value * base + d > 255)
            break;
        value = value * base + d;
        p++;
        digits++;
    }
    if (digits) {
        *cursor = p;
        return (char)value;
    }
    p = *cursor;
    // The terminating NUL is "any other character": the cursor stays put.
    static constexpr char from[] = "abfnrtv\\";
    static constexpr char to[] = "\a\b\f\n\r\t\v\\";
    if (*p && *p != 'x') {
        // strchr would also match the terminator of from, which is why a NUL is kept out above.
        // The two arrays must stay in step, as the position in one indexes the other.
        const char* hit = strchr(from, *p);
        if (hit) {
            *cursor = p + 1;
            return to[hit - from];
        }
    }
    // For an unknown escape, or an x without hex digits, the cursor has not moved, so the
    // character after the backslash is still there to be read.
    return '\\';
}

void llist_add_to_end(llist_t** list, void* data)
{
    // list moves along to the link field that has to be set, so an empty list needs no special
    // case. Each append walks the whole list.
    while (*list)
        list = &(*list)->link;
    llist_t* node = (llist_t*)xmalloc(sizeof(llist_t));
    node->data = (char*)data;
    node->link = nullptr;
    *list = node;
}

void* llist_pop(llist_t** list)
{
    llist_t* head = *list;
    if (!head)
        return nullptr;
    void* data = head->data;
    *list = head->link;
    // Only the node is freed; the data passes to the caller. A null result can mean an empty list
    // or a stored null.
    free(head);
    return data;
}

int get_terminal_width_height(int fd, int* width, int* height)
{
    struct winsize ws { };
    int r = ioctl(fd, TIOCGWINSZ, &ws);
    unsigned rows = ws.ws_row, cols = ws.ws_col;
    if (r != 0)
        rows = cols = 0;
    if (rows == 0) {
        const char* s = getenv("LINES");
        rows = s ? (unsigned)atoi(s) : 0;
    }
    if (cols == 0) {
        const char* s = getenv("COLUMNS");
        cols = s ? (unsigned)atoi(s) : 0;
    }
    // A negative number from the environment becomes huge as unsigned and falls to the default
    // here too. The function still returns the ioctl result, so a caller can tell a failed query
    // although both sizes are usable.
    if (rows < 2 || rows > 29999)
        rows = 24;
    if (cols < 2 || cols > 29999)
        cols = 80;
    if (height)
        *height = (int)rows;
    if (width)
        *width = (int)cols;
    return r;
}

uint64_t monotonic_us()
{
    // Intervals and round-trip times must not jump when the clock is set.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t ob_makedev(unsigned major, unsigned minor)
{
    // The low 8 bits of minor and 12 bits of major sit together, with the high bits above them: 8
    // and 1 give 0x801, while minor 256 alone gives 0x100000.
    return (uint64_t)(minor & 0xffu) | ((uint64_t)(major & 0xfffu) << 8) |
        ((uint64_t)(minor & ~0xffu) << 12) | ((uint64_t)(major & ~0xfffu) << 32);
}

uint32_t* crc32_filltable(uint32_t* table, bool msb_first)
{
    if (!table)
        table = (uint32_t*)xmalloc(256 * sizeof(uint32_t));
    // The two constants are the same polynomial with its bits reversed, one for each shift
    // direction. Entry 1 of the msb-first table equals the first; entry 128 of the other equals
    // the second.
    constexpr uint32_t poly = 0x04C11DB7u;
    constexpr uint32_t poly_reflected = 0xEDB88320u;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c;
        if (msb_first) {
            c = i << 24;
            for (int j = 0; j < 8; j++)
                c = (c & 0x80000000u) ? (c << 1) ^ poly : c << 1;
        } else {
            c = i;
            for (int j = 0; j < 8; j++)
                c = (c & 1) ? (c >> 1) ^ poly_reflected : c >> 1;
        }
        table[i] = c;
    }
    return table;
}
