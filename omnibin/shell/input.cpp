// Input sources: the command string, script files, standard input through
// the line editor, sourced files, eval strings, and the strings pushed in
// front of them (alias values, look-ahead given back).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base.h"
#include "ob_frame.h"
#include "parser_state.h"
#include "vars.h"

// Delivers the shell's input one character at a time from a stack of sources, each of which can
// have a stack of pushed strings in front of it. Reading works on shell_input.current: a pushed
// string is used up first, then the current line, then the rest of the buffer, and only then is
// the descriptor read again. Pushing saves the position it interrupts and popping restores it, so
// pops must come in the reverse order of pushes. The base source is part of shell_input itself and
// is never freed.
InputState shell_input;

void scratch_init();

void shell_base_init()
{
    scratch_init();
    InputSource& b = shell_input.base;
    memset(&b, 0, sizeof b);
    b.fd = 0;
    b.buf = ob_common_bufsiz1;
    b.next = b.buf;
    b.line = 1;
    shell_input.current = &b;
    shell_input.prompt = nullptr;
    shell_input.unread = false;
    memset(&shell_parser, 0, sizeof shell_parser);
    shell_parser.token_line = 1;
}

namespace {

bool is_blank(int c)
{
    return c == ' ' || c == '\t';
}

void free_alias_if_dead(AliasEntry* a);

// Pops the newest pushed string of the current source.
void pop_string()
{
    InputSource* s = shell_input.current;
    PushedString* ps = s->strings;
    hold_interrupts();
    if (AliasEntry* a = ps->alias) {
        size_t n = strlen(ps->text);
        // An alias value that ends in a blank makes the next word subject to alias lookup too.
        // This must look at the text before it is freed below.
        if (n && is_blank(static_cast<unsigned char>(ps->text[n - 1])))
            shell_parser.check |= kw_check_alias;
        a->flags &= ~alias_in_use;
        if (ps->text != a->value)
            free(const_cast<char*>(ps->text)); // replaced while in use
        free_alias_if_dead(a);
    }
    if (ps->free_text)
        free(const_cast<char*>(ps->text));
    // push_string set aside a character that had been given back. Restored here, it comes out
    // before the rest of the saved line.
    if (ps->saved_unread) {
        shell_input.unread = true;
        shell_input.last_char = ps->saved_char;
    }
    s->next = ps->saved_next;
    s->left = ps->saved_left;
    s->strings = ps->prev;
    // Only the first string pushed on a source uses base_string, which is part of the source.
    // Later ones came from shell_malloc.
    if (ps != &s->base_string)
        free(ps);
    release_interrupts();
}

void free_alias_if_dead(AliasEntry* a)
{
    if (a->flags & alias_dead)
        alias_remove(a->name);
}

// Reads more data into the buffer: the count, 0 at the end.
int refill(InputSource* s)
{
    char* buf = s->buf;
    for (;;) {
        int n;
        bool interactive = shell_vars && shell_opt(opt_interactive);
        if (s->fd == 0 && interactive) {
            n = interactive_read_line(shell_input.prompt, buf, input_buffer_size);
            if (n == 0) {
                // The interrupt key.
                if (trap_is_set(SIGINT)) {
                    // With a trap on SIGINT, the signal is sent for the trap to handle and a bare
                    // newline stands in for the line. Without one, the line is simply read again.
                    buf[0] = '\n';
                    kill(getpid(), SIGINT);
                    n = 1;
                } else {
                    continue;
                }
            }
            if (n < 0 && errno == 0)
                n = 0;
        } else {
            n = static_cast<int>(read(s->fd, buf, input_buffer_size - 1));
        }
        if (n < 0 && errno == EINTR) {
            check_interrupt();
            continue;
        }
        // Standard input may have been left non-blocking, and then read fails instead of waiting.
        // The flag is cleared and the read tried again; if that fails, the caller sees the end of
        // input.
        if (n < 0 && s->fd == 0 && errno == EAGAIN) {
            int fl = fcntl(0, F_GETFL);
            if (fl >= 0 && (fl & O_NONBLOCK) && fcntl(0, F_SETFL, fl & ~O_NONBLOCK) == 0) {
                err_str_flush("sh: turning off NDELAY mode\n");
                continue;
            }
        }
        return n;
    }
}

} // namespace

// left counts what remains of the current line or pushed string, and left_beyond what is buffered
// after that line. With "ab\ncd" in the buffer, left becomes 3 and left_beyond 2; once those three
// are used up, left becomes 2 and left_beyond 0, and after that the descriptor is read again.
int read_char_slow()
{
    InputSource* s = shell_input.current;
    for (;;) {
        if (s->left > 0) {
            --s->left;
            return static_cast<unsigned char>(*s->next++);
        }
        if (PushedString* ps = s->strings) {
            // end_of_alias is reported once for a pushed alias value, and end_reported makes the
            // next call pop it. A value ending in a blank reports nothing, as the blank already
            // ends the word.
            if (ps->alias && !ps->end_reported) {
                size_t n = strlen(ps->text);
                if (n == 0 || !is_blank(static_cast<unsigned char>(ps->text[n - 1]))) {
                    ps->end_reported = true;
                    return end_of_alias;
                }
            }
            pop_string();
            if (shell_input.unread) {
                shell_input.unread = false;
                return shell_input.last_char;
            }
            continue;
        }
        if (s->fd < 0 || s->ended)
            return end_of_input;
        if (s->left_beyond <= 0) {
            flush_all();
            int n = refill(s);
            if (n <= 0) {
                bool interactive = shell_vars && shell_opt(opt_interactive);
                // The end of a file or pipe is remembered and not read again. An interactive
                // terminal can still give more lines after its end-of-file key.
                if (!(s->fd == 0 && interactive))
                    s->ended = true;
                s->left_beyond = 0;
                return end_of_input;
            }
            // NUL bytes are deleted.
            char* buf = s->buf;
            char* end = buf + n;
            char* z = static_cast<char*>(memchr(buf, '\0', static_cast<size_t>(n)));
            // Later bytes are moved down over the gaps, so "a\0b" becomes "ab". If nothing is
            // left, the loop reads more instead of reporting the end.
            if (z) {
                char* out = z;
                for (char* q = z; q < end; ++q)
                    if (*q)
                        *out++ = *q;
                end = out;
            }
            if (end == buf)
                continue;
            s->next = buf;
            s->left_beyond = static_cast<int>(end - buf);
        }
        const char* nl =
            static_cast<const char*>(memchr(s->next, '\n', static_cast<size_t>(s->left_beyond)));
        int len = nl ? static_cast<int>(nl - s->next) + 1 : s->left_beyond;
        s->left = len;
        s->left_beyond -= len;
        if (shell_vars && shell_opt(opt_verbose)) {
            hold_interrupts();
            fwrite(s->next, 1, static_cast<size_t>(len), stderr);
            fflush(stderr);
            release_interrupts();
        }
    }
}

int read_char_skip_alias()
{
    int c;
    do
        c = read_char();
    while (c == end_of_alias);
    return c;
}

// Puts len characters of text in front of the current input. The text is not copied, so it must
// stay valid until pop_string; a caller that wants it freed then sets free_text after this call,
// as check_end does. A character given back earlier comes out after the text.
void push_string(const char* text, int len, AliasEntry* alias)
{
    InputSource* s = shell_input.current;
    hold_interrupts();
    PushedString* ps = s->strings ? static_cast<PushedString*>(shell_malloc(sizeof(PushedString)))
                                  : &s->base_string;
    ps->prev = s->strings;
    ps->saved_next = s->next;
    ps->saved_left = s->left;
    ps->alias = alias;
    ps->end_reported = false;
    ps->free_text = false;
    ps->saved_unread = shell_input.unread;
    ps->saved_char = shell_input.last_char;
    shell_input.unread = false;
    ps->text = text;
    if (alias)
        alias->flags |= alias_in_use;
    s->strings = ps;
    s->next = text;
    s->left = len;
    release_interrupts();
}

static InputSource* push_source()
{
    hold_interrupts();
    auto* s = static_cast<InputSource*>(shell_malloc(sizeof(InputSource)));
    memset(s, 0, sizeof *s);
    s->prev = shell_input.current;
    s->saved_line = shell_input.current->line;
    s->saved_token_line = shell_parser.token_line;
    s->line = 1;
    s->fd = -1;
    shell_input.current = s;
    shell_input.unread = false;
    release_interrupts();
    return s;
}

void push_input_string(const char* text)
{
    InputSource* s = push_source();
    s->next = text;
    s->left = static_cast<int>(strlen(text));
}

int open_input_file(const char* path, int flags)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (flags & oif_silent)
            return -1;
        shell_error("can't open %s", path);
    }
    // Redirections can name descriptors 0 to 9, as end_word takes a single digit, so the shell's
    // own descriptor is moved to 10 or above.
    if (fd < 10) {
        int hi = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        close(fd);
        if (hi < 0)
            shell_error("out of file descriptors");
        fd = hi;
    }
    InputSource* s;
    if (flags & oif_push) {
        s = push_source();
        s->buf = static_cast<char*>(shell_malloc(input_buffer_size + 1));
    } else {
        s = shell_input.current;
        hold_interrupts();
        while (s->strings)
            pop_string();
        if (s->fd > 0)
            close(s->fd);
        if (!s->buf)
            s->buf = static_cast<char*>(shell_malloc(input_buffer_size + 1));
        release_interrupts();
        s->line = 1;
    }
    s->fd = fd;
    s->next = s->buf;
    s->left = 0;
    s->left_beyond = 0;
    s->ended = false;
    shell_input.unread = false;
    return fd;
}

void pop_input()
{
    InputSource* s = shell_input.current;
    if (s == &shell_input.base)
        return;
    hold_interrupts();
    while (s->strings)
        pop_string();
    // Only a file source owns a descriptor and a buffer. The text of a string source is not freed
    // here.
    if (s->fd >= 0) {
        close(s->fd);
        free(s->buf);
    }
    shell_input.current = s->prev;
    shell_input.current->line = s->saved_line;
    shell_parser.token_line = s->saved_token_line;
    shell_input.unread = false;
    free(s);
    release_interrupts();
}

void pop_all_inputs()
{
    while (shell_input.current != &shell_input.base)
        pop_input();
    hold_interrupts();
    while (shell_input.base.strings)
        pop_string();
    release_interrupts();
    shell_input.unread = false;
}

// spawn_child calls this in the child, which shares the script's file offset with the parent and
// must not read on from it.
void close_script_input()
{
    pop_all_inputs();
    InputSource& b = shell_input.base;
    if (b.fd > 0) {
        close(b.fd);
        b.fd = 0;
        b.left = b.left_beyond = 0;
        b.ended = false;
    }
}

void choose_prompt(int which)
{
    shell_parser.prompt_due = false;
    const char* p = nullptr;
    if (which == 1)
        p = lookup_value("PS1");
    else if (which == 2)
        p = lookup_value("PS2");
    shell_input.prompt = which ? (p ? p : "") : nullptr;
}
