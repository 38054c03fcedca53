// The device/inode table: remembers files by device and inode number.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "filetree.h"
#include "ob_xfuncs.h"

namespace {

// Chains entries in buckets picked by inode number alone; the device is compared during the
// lookup, so equal inode numbers on two devices stay distinct. Inodes 5 and 316 share bucket 5.
// The bucket array is allocated on the first add, and a lookup before that finds nothing.
constexpr unsigned HASH_SIZE = 311;

struct ino_dev_entry {
    ino_dev_entry* next;
    uint64_t ino;
    uint64_t dev;
    // Allocated longer than declared; this one byte already holds the terminator.
    char name[1];
};

ino_dev_entry** ino_dev_table;

unsigned hash_of(const struct stat* st)
{
    return (unsigned)((uint64_t)st->st_ino % HASH_SIZE);
}

} // namespace

const char* is_in_ino_dev_hashtable(const struct stat* st)
{
    if (!ino_dev_table)
        return nullptr;
    for (ino_dev_entry* e = ino_dev_table[hash_of(st)]; e; e = e->next)
        if (e->ino == (uint64_t)st->st_ino && e->dev == (uint64_t)st->st_dev)
            return e->name;
    return nullptr;
}

void add_to_ino_dev_hashtable(const struct stat* st, const char* name)
{
    if (!ino_dev_table)
        ino_dev_table = (ino_dev_entry**)xzalloc(HASH_SIZE * sizeof(*ino_dev_table));
    size_t len = name ? strlen(name) : 0;
    auto* e = (ino_dev_entry*)xmalloc(sizeof(ino_dev_entry) + len);
    e->ino = (uint64_t)st->st_ino;
    e->dev = (uint64_t)st->st_dev;
    if (len)
        memcpy(e->name, name, len);
    e->name[len] = '\0';
    unsigned h = hash_of(st);
    // New entries go first, so a repeated file yields its latest name.
    e->next = ino_dev_table[h];
    ino_dev_table[h] = e;
}

void reset_ino_dev_hashtable()
{
    if (!ino_dev_table)
        return;
    for (unsigned i = 0; i < HASH_SIZE; i++) {
        while (ino_dev_entry* e = ino_dev_table[i]) {
            ino_dev_table[i] = e->next;
            // Names returned by earlier lookups point into the entry and end here.
            free(e);
        }
    }
}
