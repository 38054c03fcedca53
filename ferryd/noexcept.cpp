// ferryd is built without exceptions: a failed allocation or a broken
// container invariant ends the process.  These replace the C++ runtime's
// throwing helpers, so the exception machinery is not linked in.
#include <cstdlib>
#include <new>

namespace std {
void __throw_bad_alloc()
{
    abort();
}
void __throw_bad_array_new_length()
{
    abort();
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

void* operator new(std::size_t n)
{
    void* p = malloc(n ? n : 1);
    if (!p)
        abort();
    return p;
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    free(p);
}
