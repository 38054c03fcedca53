// Allocation operators without exceptions: the C library's allocator, and the
// failure exit when memory runs out.  Defining them here keeps the C++
// runtime's exception machinery (and its start-up work) out of omnibin.
#include "libob.h"

#include <cstdlib>
#include <new>

void* operator new(size_t size)
{
    return xmalloc(size ? size : 1);
}

void* operator new[](size_t size)
{
    return xmalloc(size ? size : 1);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return malloc(size ? size : 1);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return malloc(size ? size : 1);
}

void operator delete(void* p) noexcept
{
    free(p);
}

void operator delete[](void* p) noexcept
{
    free(p);
}

void operator delete(void* p, size_t) noexcept
{
    free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    free(p);
}
