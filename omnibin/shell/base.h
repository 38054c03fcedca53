// The shell's run-time base: the scratch stack and its string builder, the
// interrupt hold counter, the unwinding kinds, the shell's messages, checked
// heap helpers and output helpers, the stack of input sources, prompts and
// the alias store.  Implemented in scratch.cpp, errors.cpp, input.cpp and
// alias.cpp (front half); used by every part of the shell.
//
// Who calls what:
//  - start-up (sh_main) calls shell_base_init() once, sets arg0 through the
//    variable store and shell_command_name, and installs the top level's
//    try/catch(ShellUnwind);
//  - the read-evaluate loop sets a ScratchMark per command line and releases
//    it; everything parsed and expanded for that line lives above the mark;
//  - every place that must survive an error catches ShellUnwind, restores
//    what it changed and rethrows or turns the kind into a status.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ob_messages.h"

// ---------------------------------------------------------------------------
// Unwinding.  unwind_with() raises the hold counter, records the kind and
// throws ShellUnwind; the handler that catches it restores the counter (or
// force-releases interrupts).
enum UnwindKind : int {
    unwind_interrupt = 0,
    unwind_error = 1,
    unwind_exec_failed = 3,
    unwind_exit = 4,
    unwind_signal = 5,
};

struct ShellUnwind {
    int kind;
};

// ---------------------------------------------------------------------------
// Scratch stack.
constexpr size_t scratch_first_size = 504;

struct ScratchBlock {
    ScratchBlock* prev;
    size_t size; // bytes of space after the header
    // space follows, 8-aligned
};

struct ScratchMark {
    ScratchBlock* block;
    char* free_ptr;
    size_t free_count;
    ScratchMark* prev;
};

struct ScratchStack {
    ScratchBlock* block; // newest block
    char* free_ptr;
    size_t free_count;
    ScratchMark* marks; // newest mark
    int out_fd; // the builder's output descriptor, -1 none
    alignas(8) unsigned char first[sizeof(ScratchBlock) + scratch_first_size];
};

void* scratch_alloc(size_t n);
char* scratch_strdup(const char* s);
char* scratch_strndup(const char* s, size_t n);
void scratch_set_mark(ScratchMark* mark);
void scratch_release_mark(ScratchMark* mark);

// Sets a mark for the lifetime of a scope; released on every path.
struct ScratchScope {
    ScratchMark mark;
    ScratchScope() { scratch_set_mark(&mark); }
    ~ScratchScope() { scratch_release_mark(&mark); }
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;
};

// String builder at the free pointer, not committed.  A build position p
// runs from sb_start() to sb_end(); every function that may grow the space
// returns the (possibly moved) position, so callers keep offsets, not
// pointers, across growth.
extern ScratchStack shell_scratch;
__attribute__((always_inline)) inline char* sb_start()
{
    return shell_scratch.free_ptr;
}
__attribute__((always_inline)) inline char* sb_end()
{
    return shell_scratch.free_ptr + shell_scratch.free_count;
}
char* sb_grow(char* p, size_t n); // room for n more bytes at p
__attribute__((always_inline)) inline char* sb_room(char* p, size_t n)
{
    return static_cast<size_t>(sb_end() - p) >= n ? p : sb_grow(p, n);
}
__attribute__((always_inline)) inline char* sb_putc(char* p, int c)
{
    if (p == sb_end())
        p = sb_grow(p, 1);
    *p++ = static_cast<char>(c);
    return p;
}
char* sb_put(char* p, const char* s, size_t n);
char* sb_puts(char* p, const char* s);
// Commits the string that ends at p (its length rounded up to 8) and
// returns its start.
char* sb_commit(char* p);
// Gives back the space after p (the free pointer goes back there).
void sb_give_back(char* p);
inline void sb_set_out_fd(int fd)
{
    shell_scratch.out_fd = fd;
}

// ---------------------------------------------------------------------------
// Interrupts.  The signal handler of the traps module only records (it sets
// interrupt_pending while interrupts are held); release_interrupts() and the
// checks after EINTR deliver.
extern int interrupt_hold;
extern volatile sig_atomic_t interrupt_pending;
inline void hold_interrupts()
{
    ++interrupt_hold;
}
void release_interrupts();
void force_release_interrupts();
// Provided by the traps module: check_interrupt() delivers a pending
// interrupt if interrupts are not held (called by blocking loops after
// EINTR); deliver_interrupt() clears interrupt_pending and raises
// unwind_signal / unwind_interrupt or ends the process (SIGINT default).
void check_interrupt();
void deliver_interrupt();

[[noreturn]] void unwind_with(int kind);
// The kind of the last unwinding.
extern int last_unwind_kind;

// ---------------------------------------------------------------------------
// Messages: "$0: [command name: ][line N: ]text\n" on standard error.
// shell_command_name is the script, sourced file or builtin being run (or
// nullptr); $0 comes from the variable store.
extern const char* shell_command_name;
void shell_warning(const char* fmt, ...) OB_PRINTF(1, 2);
void shell_vwarning(const char* fmt, va_list ap);
[[noreturn]] void shell_error(const char* fmt, ...) OB_PRINTF(1, 2);
[[noreturn]] void shell_error_kind(int kind, const char* fmt, ...) OB_PRINTF(2, 3);
[[noreturn]] void shell_out_of_memory();

// Checked heap helpers ("memory exhausted" through shell_error).
void* shell_malloc(size_t n);
void* shell_realloc(void* p, size_t n);
char* shell_strdup(const char* s);

// Output helpers; interrupts are held around the C library call.
void out_str(const char* s);
void err_str_flush(const char* s);
int out_printf(const char* fmt, ...) OB_PRINTF(1, 2);
int fmt_str(char* buf, size_t size, const char* fmt, ...) OB_PRINTF(3, 4);
void put_char_flush(int c, FILE* f);
void flush_all();

// ---------------------------------------------------------------------------
// Input sources.  read_char() returns a byte 0..255 or one of the markers.
enum : int {
    end_of_input = 256,
    end_of_alias = 257,
};

struct AliasEntry;

struct PushedString {
    PushedString* prev;
    const char* saved_next;
    int saved_left;
    bool end_reported; // end_of_alias was returned
    bool free_text; // text is a heap copy, freed when popped
    bool saved_unread; // a character given back before the push follows the text
    int saved_char;
    AliasEntry* alias; // the alias whose value is being read, or nullptr
    const char* text;
};

constexpr int input_buffer_size = 4096;

struct InputSource {
    InputSource* prev;
    int saved_line; // line number of the source below
    int saved_token_line; // the parser's token line when this one was pushed
    int fd; // -1 string source
    char* buf; // 4097 bytes (file sources), nullptr for strings
    const char* next;
    int left; // characters left in the current line
    int left_beyond; // characters read beyond the current line
    bool ended; // end of input reached (file sources)
    int line; // current line number
    PushedString* strings;
    PushedString base_string; // first pushed string lives inline
};

struct InputState {
    InputSource base; // descriptor 0, buffer ob_common_bufsiz1
    InputSource* current;
    const char* prompt; // chosen by choose_prompt, nullptr for none
    int last_char; // for unread_char
    bool unread;
};
extern InputState shell_input;

int read_char_slow();
__attribute__((always_inline)) inline int read_char()
{
    InputState& in = shell_input;
    if (in.unread) {
        in.unread = false;
        return in.last_char;
    }
    InputSource* s = in.current;
    if (s->left > 0) {
        --s->left;
        return in.last_char = static_cast<unsigned char>(*s->next++);
    }
    return in.last_char = read_char_slow();
}
int read_char_skip_alias(); // skips end_of_alias
// The last character is read again (one level, right after a read).
inline void unread_char()
{
    shell_input.unread = true;
}
void push_input_string(const char* text);
// Pushes a string in front of the current source (alias values, pushed-back
// look-ahead).  The text must outlive its reading.
void push_string(const char* text, int len, AliasEntry* alias);
enum : int {
    oif_push = 1, // push a new source (otherwise the current one is reused)
    oif_silent = 2, // no message when the file cannot be opened
};
int open_input_file(const char* path, int flags);
void pop_input();
void pop_all_inputs();
// In a forked child: pop all, then close the base source's script file.
void close_script_input();
void choose_prompt(int which); // 1 PS1, 2 PS2, 0 none
inline int current_line()
{
    return shell_input.current->line;
}
inline bool input_from_fd0()
{
    return shell_input.current->fd == 0;
}

// Provided by the start-up module: reads one interactive line through the
// line editor (editor state, path_lookup = PATH) into buf; the line editor's
// result (length, 0 for the interrupt key, -1 for the end).
int interactive_read_line(const char* prompt, char* buf, int size);
// Provided by the traps module: whether a trap action is set for sig.
bool trap_is_set(int sig);

// ---------------------------------------------------------------------------
// Aliases: 39 chains.
enum : int {
    alias_in_use = 1,
    alias_dead = 2,
};

struct AliasEntry {
    AliasEntry* link;
    char* name;
    char* value;
    int flags;
};

constexpr int alias_chain_count = 39;
extern AliasEntry* alias_chains[alias_chain_count];
extern int alias_count; // entries in the chains (lookups are skipped at 0)

AliasEntry* alias_lookup(const char* name, bool skip_in_use);
void alias_define(const char* name, const char* value);
int alias_remove(const char* name); // 0 removed, 1 not found
void alias_remove_all();
// Visits every alias chain by chain in hash order.
void alias_for_each(void (*fn)(AliasEntry*, void*), void* arg);
unsigned alias_hash(const char* name);

// ---------------------------------------------------------------------------
// Start-up of the base: scratch stack, base input source, parser state.
void shell_base_init();
