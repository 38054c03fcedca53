// The scratch stack: a LIFO arena of blocks with marks, and the string
// builder that grows at its free pointer.
#include <cstdlib>
#include <cstring>

#include "base.h"

// free_ptr and free_count describe the unused rest of the newest block. A string being built lies
// at free_ptr without being reserved, so scratch_alloc would hand out the same bytes before
// sb_commit.
ScratchStack shell_scratch;

namespace {

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16.
constexpr size_t round8(size_t n)
{
    return (n + 7) & ~size_t(7);
}

char* block_space(ScratchBlock* b)
{
    return reinterpret_cast<char*>(b) + round8(sizeof(ScratchBlock));
}

// This block lies inside shell_scratch itself, so it must never reach free or realloc.
ScratchBlock* first_block()
{
    return reinterpret_cast<ScratchBlock*>(shell_scratch.first);
}

// Links a heap block on top and makes it current. Space left in the block below stays unused until
// a mark is released.
void new_block(size_t size)
{
    // An interrupt between these steps could unwind with the block linked but the free pointer
    // still in the old one.
    hold_interrupts();
    auto* b = static_cast<ScratchBlock*>(malloc(round8(sizeof(ScratchBlock)) + size));
    if (!b) {
        release_interrupts();
        shell_out_of_memory();
    }
    b->prev = shell_scratch.block;
    b->size = size;
    shell_scratch.block = b;
    shell_scratch.free_ptr = block_space(b);
    shell_scratch.free_count = size;
    release_interrupts();
}

} // namespace

void scratch_init()
{
    ScratchBlock* b = first_block();
    b->prev = nullptr;
    b->size = scratch_first_size;
    shell_scratch.block = b;
    shell_scratch.free_ptr = block_space(b);
    shell_scratch.free_count = scratch_first_size;
    shell_scratch.marks = nullptr;
    shell_scratch.out_fd = -1;
}

// Memory is returned by releasing a mark, not piece by piece. A size of 0 returns the free pointer
// without advancing it.
void* scratch_alloc(size_t n)
{
    n = round8(n);
    if (n > shell_scratch.free_count)
        new_block(n > scratch_first_size ? n : scratch_first_size);
    char* p = shell_scratch.free_ptr;
    shell_scratch.free_ptr += n;
    shell_scratch.free_count -= n;
    return p;
}

char* scratch_strndup(const char* s, size_t n)
{
    char* p = static_cast<char*>(scratch_alloc(n + 1));
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

char* scratch_strdup(const char* s)
{
    return scratch_strndup(s, strlen(s));
}

// The caller owns the mark's storage. It is linked because sb_grow may have to correct it, so it
// must be released before that storage goes away.
void scratch_set_mark(ScratchMark* mark)
{
    mark->block = shell_scratch.block;
    mark->free_ptr = shell_scratch.free_ptr;
    mark->free_count = shell_scratch.free_count;
    mark->prev = shell_scratch.marks;
    shell_scratch.marks = mark;
}

void scratch_release_mark(ScratchMark* mark)
{
    if (!mark->block)
        return;
    hold_interrupts();
    // Marks newer than this one are gone with it.
    shell_scratch.marks = mark->prev;
    // Ends only if the mark's block is still in the chain, which holds as long as marks are
    // released newest first.
    while (shell_scratch.block != mark->block) {
        ScratchBlock* b = shell_scratch.block;
        shell_scratch.block = b->prev;
        free(b);
    }
    shell_scratch.free_ptr = mark->free_ptr;
    shell_scratch.free_count = mark->free_count;
    release_interrupts();
}

// p is the write position of the unfinished string and n the room needed after it. The string may
// move, so callers must continue with the returned position and drop older pointers into it.
char* sb_grow(char* p, size_t n)
{
    char* start = shell_scratch.free_ptr;
    size_t len = static_cast<size_t>(p - start);
    size_t want = len + n;
    size_t size = shell_scratch.free_count;
    // Doubles, with 128 added while small: 40 with 50 wanted gives 208, 100 with 150 wanted gives
    // 200.
    while (size < want) {
        size_t twice = size * 2;
        size = twice < 128 ? twice + 128 : twice;
    }
    size = round8(size);
    ScratchBlock* old = shell_scratch.block;
    if (old != first_block() && start == block_space(old)) {
        // The string is all there is in this heap block: grow it in place.
        hold_interrupts();
        auto* b = static_cast<ScratchBlock*>(realloc(old, round8(sizeof(ScratchBlock)) + size));
        if (!b) {
            release_interrupts();
            shell_out_of_memory();
        }
        b->size = size;
        if (b != old) {
            // realloc moved the block, so marks that refer to it get the new address at the same
            // offset.
            for (ScratchMark* m = shell_scratch.marks; m; m = m->prev) {
                if (m->block == old) {
                    m->block = b;
                    m->free_ptr = block_space(b) + (m->free_ptr - start);
                }
            }
        }
        shell_scratch.block = b;
        shell_scratch.free_ptr = block_space(b);
        shell_scratch.free_count = size;
        release_interrupts();
    } else {
        // Other data shares the old block, so it stays where it is and just the string is copied.
        new_block(size);
        memcpy(shell_scratch.free_ptr, start, len);
    }
    return shell_scratch.free_ptr + len;
}

char* sb_put(char* p, const char* s, size_t n)
{
    p = sb_room(p, n);
    memcpy(p, s, n);
    return p + n;
}

char* sb_puts(char* p, const char* s)
{
    return sb_put(p, s, strlen(s));
}

// Reserves the string up to p and returns its start. No terminator is added.
char* sb_commit(char* p)
{
    char* start = shell_scratch.free_ptr;
    size_t n = round8(static_cast<size_t>(p - start));
    // Rounding up can pass the end of the block, and free_count must not wrap below zero.
    if (n > shell_scratch.free_count)
        n = shell_scratch.free_count;
    shell_scratch.free_ptr += n;
    shell_scratch.free_count -= n;
    return start;
}

// Frees everything from p to the end of the current block, so p has to lie in that block. The
// address is rounded up to keep later allocations aligned.
void sb_give_back(char* p)
{
    char* end = shell_scratch.free_ptr + shell_scratch.free_count;
    auto a = reinterpret_cast<uintptr_t>(p);
    char* q = reinterpret_cast<char*>((a + 7) & ~uintptr_t(7));
    if (q > end)
        q = end;
    shell_scratch.free_ptr = q;
    shell_scratch.free_count = static_cast<size_t>(end - q);
}
