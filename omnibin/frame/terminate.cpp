// The handler std::terminate calls.  The C++ runtime's default one names the
// exception's type and so links the runtime's symbol demangler in: about 30 KB
// of code and 220 relocations the loader applies at every start of every
// applet.  Only a fault can get here (the shell catches what it throws).
#include <exception>
#include <stdlib.h>
#include <unistd.h>

namespace {
[[noreturn]] void ob_terminate() noexcept
{
    static constexpr char msg[] = "terminate called\n";
    (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
    abort();
}
} // namespace

// Defined here, the runtime's own definition (and the demangler it needs) is
// not taken from the static C++ library.
namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = ob_terminate;
}

// The exception runtime's record of the exceptions being handled.  The
// runtime's own keeps one per thread in thread-local storage, which makes the
// loader map a TLS block and check the loader's own symbol versions at every
// start; omnibin is single-threaded, so one record serves.  It is zeroed
// storage larger than the runtime's two fields (more on ARM).
extern "C" {
void *__cxa_get_globals_fast() noexcept;
void *__cxa_get_globals() noexcept;
}

namespace {
void *eh_globals[4];
}

void *__cxa_get_globals_fast() noexcept
{
    return eh_globals;
}

void *__cxa_get_globals() noexcept
{
    return eh_globals;
}
