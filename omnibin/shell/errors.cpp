// Interrupt holds, unwinding, the shell's messages, checked heap helpers and
// output helpers.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "nodes.h"
#include "vars.h"

// Keeps the interrupt hold count and the exception-based unwinding that the shell's errors use,
// along with messages, checked allocation and output. Code that must not be interrupted raises the
// count, and a pending interrupt is delivered once it is back to 0. Errors print, flush and then
// throw ShellUnwind through unwind_with.
int interrupt_hold;
volatile sig_atomic_t interrupt_pending;
// Code that catches with catch (...) has no exception object, but can read the kind here.
int last_unwind_kind;
const char* shell_command_name;

void release_interrupts()
{
    if (--interrupt_hold <= 0) {
        // The count is kept from going below 0, which could happen after force_release_interrupts
        // has dropped holds that are still due to be released.
        interrupt_hold = 0;
        if (interrupt_pending)
            deliver_interrupt();
    }
}

void force_release_interrupts()
{
    // A forked child inherits the parent's holds but not its matching releases, so all levels are
    // dropped at once.
    interrupt_hold = 0;
    if (interrupt_pending)
        deliver_interrupt();
}

void check_interrupt()
{
    if (interrupt_hold == 0 && interrupt_pending)
        deliver_interrupt();
}

void unwind_with(int kind)
{
    // The extra hold keeps an interrupt from being delivered during the unwinding; whoever catches
    // the exception has to drop it.
    ++interrupt_hold;
    last_unwind_kind = kind;
    throw ShellUnwind {kind};
}

static const char* shell_arg0()
{
    return shell_vars && shell_vars->shell_name ? shell_vars->shell_name : "sh";
}

void shell_vwarning(const char* fmt, va_list ap)
{
    // Printing the prefix can change errno, so it is put back before the message itself is
    // formatted.
    int saved = errno;
    hold_interrupts();
    const char* arg0 = shell_arg0();
    fprintf(stderr, "%s: ", arg0);
    // The command name is left out if it would merely repeat the shell's name.
    if (shell_command_name && strcmp(shell_command_name, arg0) != 0)
        fprintf(stderr, "%s: ", shell_command_name);
    bool interactive = shell_vars && shell_opt(opt_interactive);
    if (!interactive || !input_from_fd0())
        fprintf(stderr, "line %d: ", parser_token_line());
    errno = saved;
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    release_interrupts();
}

void shell_warning(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    shell_vwarning(fmt, ap);
    va_end(ap);
}

void shell_error_kind(int kind, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    shell_vwarning(fmt, ap);
    va_end(ap);
    // Output written before the error must appear before control leaves.
    flush_all();
    unwind_with(kind);
}

void shell_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    shell_vwarning(fmt, ap);
    va_end(ap);
    flush_all();
    unwind_with(unwind_error);
}

void shell_out_of_memory()
{
    shell_error("%s", ob_msg_memory_exhausted);
}

void* shell_malloc(size_t n)
{
    // malloc(0) may return null, which would look like exhausted memory, so at least one byte is
    // requested. Callers never see null, because failure throws.
    void* p = malloc(n ? n : 1);
    if (!p)
        shell_out_of_memory();
    return p;
}

void* shell_realloc(void* p, size_t n)
{
    p = realloc(p, n ? n : 1);
    if (!p)
        shell_out_of_memory();
    return p;
}

char* shell_strdup(const char* s)
{
    size_t n = strlen(s) + 1;
    return static_cast<char*>(memcpy(shell_malloc(n), s, n));
}

void out_str(const char* s)
{
    // Without the hold an interrupt could unwind out of stdio in the middle of a write.
    hold_interrupts();
    fputs(s, stdout);
    release_interrupts();
}

void err_str_flush(const char* s)
{
    hold_interrupts();
    fputs(s, stderr);
    fflush(stderr);
    release_interrupts();
}

int out_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    hold_interrupts();
    int n = vfprintf(stdout, fmt, ap);
    release_interrupts();
    va_end(ap);
    return n;
}

int fmt_str(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    hold_interrupts();
    int n = vsnprintf(buf, size, fmt, ap);
    release_interrupts();
    va_end(ap);
    return n;
}

void put_char_flush(int c, FILE* f)
{
    hold_interrupts();
    putc(c, f);
    fflush(f);
    release_interrupts();
}

void flush_all()
{
    hold_interrupts();
    if (ob_stdio_pending(stdout))
        fflush(stdout);
    if (ob_stdio_pending(stderr))
        fflush(stderr);
    release_interrupts();
}
