// Allocation operators without exceptions, linked by omnibin and ferryd: the C
// library's allocator, and ob_out_of_memory() when memory runs out.  With
// these and the runtime's throwing helpers defined here, the C++ runtime's
// exception machinery (and its start-up work) stays out of both programs.
#include <cstdlib>
#include <new>

// A program with a message format of its own defines this; the default ends
// the process at once.
[[noreturn]] __attribute__((weak)) void ob_out_of_memory()
{
    abort();
}

namespace {
void* checked(size_t size)
{
    void* p = malloc(size ? size : 1);
    if (!p)
        ob_out_of_memory();
    return p;
}
} // namespace

namespace std {
void __throw_bad_alloc()
{
    ob_out_of_memory();
}
void __throw_bad_array_new_length()
{
    ob_out_of_memory();
}
void __throw_length_error(const char*)
{
    abort();
}
void __throw_logic_error(const char*)
{
    abort();
}
void __throw_out_of_range_fmt(const char*, ...)
{
    abort();
}
} // namespace std

void* operator new(size_t size)
{
    return checked(size);
}

void* operator new[](size_t size)
{
    return checked(size);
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
