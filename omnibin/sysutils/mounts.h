// Mount-table lines and type filters, shared by mount and umount.
#pragma once

#include <cstdio>

// One line of /proc/mounts or /etc/fstab, split in place in the reader's
// line buffer (octal escapes such as \040 decoded).
struct MountEntry {
    char* fsname;
    char* dir;
    char* type;
    char* opts;
};

// Reads lines of any length: the buffer grows as needed and is freed by the
// owner of the reader.
struct MountReader {
    FILE* f = nullptr;
    char* line = nullptr;
    size_t cap = 0;
    MountReader() = default;
    MountReader(const MountReader&) = delete;
    MountReader& operator=(const MountReader&) = delete;
    ~MountReader();
    bool open(const char* path);
    // The next entry; false at the end.  Comment and blank lines are skipped,
    // missing trailing fields read as "".
    bool next(MountEntry* e);
};

// Splits LINE (changed in place) into an entry; false for a comment or a
// line without a device.
bool parse_mount_line(char* line, MountEntry* e);

// Whether TYPE passes FILTER: a comma-separated list of types, the whole
// list optionally prefixed with "no" to invert it.  No filter passes all.
bool match_fstype(const char* type, const char* filter);
