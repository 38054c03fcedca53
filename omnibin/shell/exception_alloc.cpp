// Storage for the shell's exceptions, taken from the heap when one is
// thrown.  These replace the C++ runtime's own allocator, whose emergency
// pool is set up by a static constructor that every applet would run at
// start-up.  The runtime keeps its exception header just before the thrown
// object; the block leaves room for it (the header is smaller than the gap on
// every target), zeroed, and keeps the object at maximal alignment.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t header_room = 256;
static_assert(header_room % alignof(std::max_align_t) == 0);

[[noreturn]] void exhausted()
{
    static const char text[] = "sh: memory exhausted\n";
    ssize_t w = write(2, text, sizeof text - 1);
    (void)w;
    _exit(2);
}

void* zeroed_block(size_t n)
{
    void* p = malloc(n);
    if (!p)
        exhausted();
    memset(p, 0, n);
    return p;
}

} // namespace

extern "C" {

void* __cxa_allocate_exception(size_t thrown_size) noexcept
{
    char* block = static_cast<char*>(zeroed_block(header_room + thrown_size));
    return block + header_room;
}

void __cxa_free_exception(void* thrown) noexcept
{
    free(static_cast<char*>(thrown) - header_room);
}

void* __cxa_allocate_dependent_exception() noexcept
{
    return zeroed_block(header_room);
}

void __cxa_free_dependent_exception(void* dependent) noexcept
{
    free(dependent);
}

} // extern "C"
