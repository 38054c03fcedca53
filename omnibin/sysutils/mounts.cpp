// Mount-table lines and type filters, shared by mount and umount.
#include "sysutils/mounts.h"

#include <cstdlib>
#include <cstring>

// Reads a mount table line by line and splits each line in place into source, directory, type and
// options. MountReader owns the file and the line buffer; the entry filled by next points into
// that buffer, so it holds only until the following call or the reader's end.
MountReader::~MountReader()
{
    if (f)
        fclose(f);
    free(line);
}

bool MountReader::open(const char* path)
{
    f = fopen(path, "re");
    return f != nullptr;
}

bool MountReader::next(MountEntry* e)
{
    while (getline(&line, &cap, f) >= 0)
        if (parse_mount_line(line, e))
            return true;
    return false;
}

namespace {

// The next blank-separated field of *P, unescaped in place; "" at the end.
char* next_field(char** p)
{
    char* s = *p;
    while (*s == ' ' || *s == '\t' || *s == '\n')
        s++;
    char* start = s;
    char* w = s;
    while (*s && *s != ' ' && *s != '\t' && *s != '\n') {
        // "\040" becomes 4 << 3 = 32, a blank that does not end the field. A first digit of at
        // most 3 keeps the value within a byte.
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' &&
            s[3] >= '0' && s[3] <= '7') {
            *w++ = (char)((s[1] - '0') << 6 | (s[2] - '0') << 3 | (s[3] - '0'));
            s += 4;
        } else {
            *w++ = *s++;
        }
    }
    // Step past the separator first: the NUL written next may overwrite it.
    if (*s)
        s++;
    *w = '\0';
    *p = s;
    return start;
}

} // namespace

bool parse_mount_line(char* line, MountEntry* e)
{
    char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '#')
        return false;
    e->fsname = next_field(&p);
    e->dir = next_field(&p);
    e->type = next_field(&p);
    e->opts = next_field(&p);
    return e->fsname[0] != '\0';
}

bool match_fstype(const char* type, const char* filter)
{
    if (!filter)
        return true;
    // The prefix inverts the whole list: "noext4,tmpfs" rejects both types and accepts xfs.
    bool invert = strncmp(filter, "no", 2) == 0;
    if (invert)
        filter += 2;
    size_t len = strlen(type);
    for (const char* p = filter;;) {
        const char* comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        if (n == len && strncmp(p, type, n) == 0)
            return !invert;
        if (!comma)
            return invert;
        p = comma + 1;
    }
}
