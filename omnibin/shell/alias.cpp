// The alias store: 39 hash chains; an alias removed while its value is
// being read is only marked dead and freed when the value has been read.
#include <cstdlib>
#include <cstring>

#include "base.h"

// Keeps aliases in hash chains and works on pointers to links, so that find_slot serves lookup,
// appending and unlinking alike. The chains are changed with interrupts held. Removing an entry
// that is in use only marks it dead: it stays linked and counted, lookups and alias_for_each pass
// over it, and a new definition revives it.
AliasEntry* alias_chains[alias_chain_count];
int alias_count;

unsigned alias_hash(const char* name)
{
    auto* p = reinterpret_cast<const unsigned char*>(name);
    // The first byte counts 17 times in all: "ll" gives 16 * 108 + 216 = 1944, which is chain 33
    // of 39.
    unsigned h = 16u * p[0];
    while (*p)
        h += *p++;
    return h % alias_chain_count;
}

static AliasEntry** find_slot(const char* name)
{
    AliasEntry** pp = &alias_chains[alias_hash(name)];
    while (*pp && strcmp((*pp)->name, name) != 0)
        pp = &(*pp)->link;
    return pp;
}

AliasEntry* alias_lookup(const char* name, bool skip_in_use)
{
    if (alias_count == 0)
        return nullptr;
    AliasEntry* a = *find_slot(name);
    if (!a || (a->flags & alias_dead) || (skip_in_use && (a->flags & alias_in_use)))
        return nullptr;
    return a;
}

void alias_define(const char* name, const char* value)
{
    hold_interrupts();
    AliasEntry** pp = find_slot(name);
    if (AliasEntry* a = *pp) {
        // Copied before the old value is freed, so value may point into the old text.
        char* v = shell_strdup(value);
        // A value being read is freed by the input layer when it is done.
        if (!(a->flags & alias_in_use))
            free(a->value);
        a->value = v;
        a->flags &= ~alias_dead;
    } else {
        auto* e = static_cast<AliasEntry*>(shell_malloc(sizeof(AliasEntry)));
        e->link = nullptr;
        e->name = shell_strdup(name);
        e->value = shell_strdup(value);
        e->flags = 0;
        *pp = e;
        ++alias_count;
    }
    release_interrupts();
}

static void free_entry(AliasEntry** pp)
{
    AliasEntry* a = *pp;
    *pp = a->link;
    --alias_count;
    free(a->name);
    free(a->value);
    free(a);
}

int alias_remove(const char* name)
{
    AliasEntry** pp = find_slot(name);
    if (!*pp)
        return 1;
    // Read before the removal, which may free the entry.
    int was_dead = ((*pp)->flags & alias_dead) ? 1 : 0;
    hold_interrupts();
    if ((*pp)->flags & alias_in_use)
        (*pp)->flags |= alias_dead;
    else
        free_entry(pp);
    release_interrupts();
    return was_dead;
}

void alias_remove_all()
{
    hold_interrupts();
    for (auto& chain : alias_chains) {
        AliasEntry** pp = &chain;
        while (*pp) {
            if ((*pp)->flags & alias_in_use) {
                (*pp)->flags |= alias_dead;
                pp = &(*pp)->link;
            } else {
                // Unlinking puts the next entry into *pp, so pp must not advance.
                free_entry(pp);
            }
        }
    }
    release_interrupts();
}

// fn must not free its entry, because the link is read after the call.
void alias_for_each(void (*fn)(AliasEntry*, void*), void* arg)
{
    for (AliasEntry* chain : alias_chains)
        for (AliasEntry* a = chain; a; a = a->link)
            if (!(a->flags & alias_dead))
                fn(a, arg);
}
