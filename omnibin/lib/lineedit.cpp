// The line editor: raw terminal input, the screen model (column x and row y
// of the cursor relative to the prompt's first row), editing keys, history
// and the window-size change.  Completion lives in lineedit_complete.cpp.
#include "lineedit.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "lineedit_internal.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"

namespace {

// Set by the SIGWINCH handler; the main loop redraws.
volatile sig_atomic_t window_changed;

void on_winch(int)
{
    window_changed = 1;
}

constexpr int KEY_CTRL_C = 3, KEY_CTRL_D = 4, KEY_BS = 8, KEY_TAB = 9, KEY_LF = 10, KEY_CR = 13,
              KEY_CTRL_N = 14, KEY_CTRL_P = 16, KEY_CTRL_W = 23, KEY_ESC = 27, KEY_DEL = 127,
              KEY_CSI = 155;

// What the editor shows goes out through a buffer of its own, straight to
// descriptor 1 before each wait for a key: no stdio on the way (standard
// output's pending text is flushed first), so a shell idle at its prompt has
// not paged in the C library's stdio code.
constexpr int LE_OUT_SIZE = 256;

// The editing state of one call.
struct editor {
    line_input_t* st;
    char* buf;
    int size; // of buf
    int maxlen; // characters typing may bring the line to
    int len;
    int cursor; // may pass len by one while a blank is written after the line
    const char* prompt;
    int prompt_len;
    int termw;
    int x, y;
    le_candidates cand;
    bool last_was_tab;
    int outlen;
    char out[LE_OUT_SIZE];
};

void out_flush(editor& e)
{
    if (e.outlen > 0)
        full_write(STDOUT_FILENO, e.out, (size_t)e.outlen);
    e.outlen = 0;
}

void out_char(editor& e, char c)
{
    if (e.outlen == LE_OUT_SIZE)
        out_flush(e);
    e.out[e.outlen++] = c;
}

void out_str(editor& e, const char* s)
{
    while (*s)
        out_char(e, *s++);
}

// ESC [ n cmd
void out_csi(editor& e, int n, char cmd)
{
    char digits[12];
    int k = 0;
    unsigned v = (unsigned)n;
    do
        digits[k++] = char('0' + v % 10);
    while (v /= 10);
    out_char(e, '\33');
    out_char(e, '[');
    while (k > 0)
        out_char(e, digits[--k]);
    out_char(e, cmd);
}

void bell(editor& e)
{
    out_char(e, 7);
}

// Writes the character under the cursor (a blank past the line) and steps
// over it; at the right margin the next character (or a blank) and a
// backspace make the terminal wrap now rather than at the next output.
void put_cur(editor& e)
{
    out_char(e, e.cursor < e.len ? e.buf[e.cursor] : ' ');
    e.cursor++;
    if (++e.x >= e.termw) {
        e.x = 0;
        e.y++;
        out_char(e, e.cursor < e.len ? e.buf[e.cursor] : ' ');
        out_char(e, '\b');
    }
}

void move_left(editor& e, int n)
{
    if (n > e.cursor)
        n = e.cursor;
    if (n <= 0)
        return;
    e.cursor -= n;
    if (n <= e.x) {
        if (n <= 4)
            for (int i = 0; i < n; i++)
                out_char(e, '\b');
        else
            out_csi(e, n, 'D');
        e.x -= n;
        return;
    }
    // An earlier row: as many rows up as the distance needs beyond this
    // row's start, then the column (a column parameter of 0 would mean 1).
    int rows = (n - e.x + e.termw - 1) / e.termw;
    int col = ((e.x - n) % e.termw + e.termw) % e.termw;
    out_char(e, '\r');
    out_csi(e, rows, 'A');
    if (col > 0)
        out_csi(e, col, 'C');
    e.y -= rows;
    e.x = col;
}

void move_to_end(editor& e)
{
    while (e.cursor < e.len)
        put_cur(e);
}

void new_screen_line(editor& e)
{
    move_to_end(e);
    if (e.x != 0)
        out_char(e, '\n');
    e.x = e.y = 0;
}

// Prints the prompt and the line again from the prompt's first row (rows
// up from here), clears what is below, and puts the cursor back characters
// before the end.
void redraw(editor& e, int rows_up, int back)
{
    if (rows_up > 0)
        out_csi(e, rows_up, 'A');
    out_char(e, '\r');
    out_str(e, e.prompt);
    e.x = e.prompt_len % e.termw;
    e.y = e.prompt_len / e.termw;
    if (e.x == 0 && e.y > 0)
        out_str(e, " \b"); // the terminal wraps now, as the model says
    e.cursor = 0;
    move_to_end(e);
    out_str(e, "\33[J");
    move_left(e, back);
}

void delete_under_cursor(editor& e)
{
    if (e.cursor >= e.len)
        return;
    int at = e.cursor;
    memmove(e.buf + at, e.buf + at + 1, (size_t)(e.len - at));
    e.len--;
    while (e.cursor <= e.len) // the rest, and a blank over the old last one
        put_cur(e);
    move_left(e, e.cursor - at);
}

void backspace(editor& e)
{
    if (e.cursor > 0) {
        move_left(e, 1);
        delete_under_cursor(e);
    }
}

void insert_char(editor& e, char c)
{
    if (e.len >= e.maxlen)
        return;
    if (e.cursor == e.len) {
        e.buf[e.len++] = c;
        e.buf[e.len] = '\0';
        put_cur(e);
        return;
    }
    memmove(e.buf + e.cursor + 1, e.buf + e.cursor, (size_t)(e.len - e.cursor + 1));
    e.buf[e.cursor] = c;
    e.len++;
    int after = e.cursor + 1;
    move_to_end(e);
    move_left(e, e.cursor - after);
}

void set_line(editor& e, const char* text)
{
    size_t l = strlen(text);
    if (l > (size_t)e.maxlen)
        l = (size_t)e.maxlen;
    memcpy(e.buf, text, l);
    e.buf[l] = '\0';
    e.len = (int)l;
}

// ---------------------------------------------------------------- history

bool has_history(const editor& e)
{
    return e.st && (e.st->flags & LI_HISTORY);
}

// The line being edited replaces the shown slot (an edited recalled line
// changes its slot) unless it is empty and the slot holds a line.
void save_edited(editor& e)
{
    line_input_t* st = e.st;
    char*& slot = st->history[st->cur_history];
    if (e.len > 0 || !slot) {
        free(slot);
        slot = xstrdup(e.buf);
    }
}

void browse(editor& e, int step)
{
    line_input_t* st = e.st;
    int to = st->cur_history + step;
    if (!has_history(e) || to < 0 || to > st->cnt_history) {
        bell(e);
        return;
    }
    save_edited(e);
    st->cur_history = to;
    int rows = e.y;
    set_line(e, st->history[to] ? st->history[to] : "");
    redraw(e, rows, 0);
}

// ---------------------------------------------------------------- completion

void list_candidates(editor& e)
{
    int back = e.len - e.cursor;
    new_screen_line(e);
    int width = 0;
    for (int i = 0; i < e.cand.count; i++) {
        int l = (int)strlen(e.cand.items[i]);
        if (l > width)
            width = l;
    }
    width += 2;
    int cols = e.termw / width;
    if (cols < 1)
        cols = 1;
    int rows = (e.cand.count + cols - 1) / cols;
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) {
            int i = r + c * rows;
            if (i >= e.cand.count)
                break;
            const char* name = e.cand.items[i];
            out_str(e, name);
            if (c == cols - 1 || i + rows >= e.cand.count)
                out_char(e, '\n');
            else
                for (int pad = width - (int)strlen(name); pad > 0; pad--)
                    out_char(e, ' ');
        }
    }
    redraw(e, 0, back);
}

void complete(editor& e)
{
    if (!e.st || !(e.st->flags & LI_COMPLETION))
        return;
    if (e.last_was_tab && e.cand.count > 0) {
        list_candidates(e);
        return;
    }
    le_free_candidates(&e.cand);
    le_word w;
    le_find_word(e.buf, e.cursor, &w);
    const char* path = (e.st->flags & LI_PATH_LOOKUP) ? e.st->path_lookup : getenv("PATH");
    le_collect(w, path, &e.cand);
    e.last_was_tab = true;

    char* repl;
    if (e.cand.count == 1) {
        const char* only = e.cand.items[0];
        char* q = le_quote(only);
        size_t l = strlen(q);
        repl = (char*)xrealloc(q, l + 2);
        if (l == 0 || repl[l - 1] != '/')
            strcpy(repl + l, " ");
        e.last_was_tab = false;
    } else {
        bell(e);
        if (e.cand.count == 0)
            return;
        const char* first = e.cand.items[0];
        size_t common = strlen(first);
        for (int i = 1; i < e.cand.count; i++) {
            size_t k = 0;
            while (k < common && e.cand.items[i][k] == first[k])
                k++;
            common = k;
        }
        if (common == 0)
            return;
        char* prefix = (char*)xmalloc(common + 1);
        memcpy(prefix, first, common);
        prefix[common] = '\0';
        repl = le_quote(prefix);
        free(prefix);
    }
    // The line stays under 1024 characters and within the caller's buffer
    // (with room for the line end and the terminator).
    int rl = (int)strlen(repl);
    int tail = e.len - e.cursor;
    int limit = e.size - 2 < LE_COMPLETION_MAX ? e.size - 2 : LE_COMPLETION_MAX;
    if (w.start + rl + tail <= limit) {
        memmove(e.buf + w.start + rl, e.buf + e.cursor, (size_t)tail + 1);
        memcpy(e.buf + w.start, repl, (size_t)rl);
        e.len = w.start + rl + tail;
        e.cursor = w.start + rl;
        redraw(e, e.y, tail);
    }
    free(repl);
}

// ---------------------------------------------------------------- input

// One byte from descriptor 0; false at the end of input or on an error.  A
// window change met while waiting is drawn here, then the wait goes on.
bool read_key(editor& e, unsigned char* c)
{
    for (;;) {
        out_flush(e);
        ssize_t r = read(STDIN_FILENO, c, 1);
        if (r == 1)
            return true;
        if (r == 0)
            errno = 0;
        if (r < 0 && errno == EINTR) {
            if (window_changed) {
                window_changed = 0;
                int w = e.termw;
                get_terminal_width_height(STDIN_FILENO, &w, nullptr);
                e.termw = w;
                int rows = (e.cursor + e.prompt_len) / w;
                redraw(e, rows > e.y ? rows : e.y, e.len - e.cursor);
            }
            continue;
        }
        return false;
    }
}

enum class line_end { none, enter, interrupt, eof };

// After ESC: the key of the sequence, acted on; *tab tells a completion.
line_end escape(editor& e, bool* tab)
{
    unsigned char c;
    if (!read_key(e, &c))
        return line_end::eof;
    if (c == KEY_TAB) {
        complete(e);
        *tab = true;
        return line_end::none;
    }
    if (c == '[' || c == 'O') {
        if (!read_key(e, &c))
            return line_end::eof;
        if (c >= '1' && c <= '9') {
            unsigned char t;
            if (!read_key(e, &t))
                return line_end::eof;
            if (t != '~')
                c = 0; // unknown
        }
    }
    switch (c) {
    case 'A': browse(e, -1); break;
    case 'B': browse(e, +1); break;
    case 'C':
        if (e.cursor < e.len)
            put_cur(e);
        break;
    case 'D': move_left(e, 1); break;
    case 'H':
    case '1':
    case '7': move_left(e, e.cursor); break;
    case 'F':
    case '4':
    case '8': move_to_end(e); break;
    case '3': delete_under_cursor(e); break;
    default: bell(e); break;
    }
    return line_end::none;
}

int read_plain(const char* prompt, char* buf, int size)
{
    fputs(prompt, stdout);
    ob_fflush_stdout();
    if (size < 2 || !fgets(buf, size, stdin)) {
        if (size > 0)
            buf[0] = '\0';
        if (!ferror(stdin))
            errno = 0;
        return -1;
    }
    return (int)strlen(buf);
}

} // namespace

line_input_t* new_line_input_t(int flags)
{
    auto* st = (line_input_t*)xzalloc(sizeof(line_input_t));
    st->flags = flags;
    return st;
}

void free_line_input_t(line_input_t* st)
{
    if (!st)
        return;
    for (char* h : st->history)
        free(h);
    free(st);
}

void le_history_store(line_input_t* st, const char* line)
{
    // the scratch slot of browsing goes first
    free(st->history[st->cnt_history]);
    st->history[st->cnt_history] = nullptr;
    if (st->cnt_history == LI_MAX_HISTORY) {
        free(st->history[0]);
        memmove(st->history, st->history + 1, (LI_MAX_HISTORY - 1) * sizeof(char*));
        st->cnt_history--;
    }
    st->history[st->cnt_history++] = xstrdup(line);
    st->history[st->cnt_history] = nullptr;
    st->cur_history = st->cnt_history;
}

int read_line_input(const char* prompt, char* buf, int size, line_input_t* st)
{
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0 || !(saved.c_lflag & ECHO))
        return read_plain(prompt, buf, size);
    if (size < 2) {
        errno = 0;
        return -1;
    }

    editor e {};
    e.st = st;
    e.buf = buf;
    e.size = size;
    e.maxlen = size > 1024 ? 1022 : size - 2;
    e.prompt = prompt;
    e.prompt_len = (int)strlen(prompt);
    e.termw = 80;
    buf[0] = '\0';
    if (has_history(e)) {
        // a fresh line at the end of the history
        free(st->history[st->cnt_history]);
        st->history[st->cnt_history] = nullptr;
        st->cur_history = st->cnt_history;
    }

    struct termios raw = saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHONL | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VINTR] = _POSIX_VDISABLE;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);

    // Without SA_RESTART, so that a window change ends the wait for a key.
    struct sigaction winch {
    }, old_winch;
    winch.sa_handler = on_winch;
    sigemptyset(&winch.sa_mask);
    window_changed = 0;
    sigaction(SIGWINCH, &winch, &old_winch);
    get_terminal_width_height(STDIN_FILENO, &e.termw, nullptr);

    ob_fflush_stdout(); // what stdout holds goes before the prompt
    out_str(e, prompt);
    e.x = e.prompt_len % e.termw;
    e.y = e.prompt_len / e.termw;

    line_end end = line_end::none;
    while (end == line_end::none) {
        unsigned char c;
        if (!read_key(e, &c)) {
            end = line_end::eof;
            break;
        }
        bool tab = false;
        switch (c) {
        case KEY_LF:
        case KEY_CR:
            new_screen_line(e);
            end = line_end::enter;
            break;
        case KEY_CTRL_C:
            new_screen_line(e);
            e.len = 0;
            end = line_end::interrupt;
            break;
        case KEY_CTRL_D:
            if (e.len == 0) {
                errno = 0;
                end = line_end::eof;
            } else {
                delete_under_cursor(e);
            }
            break;
        case KEY_BS:
        case KEY_DEL: backspace(e); break;
        case KEY_TAB:
            complete(e);
            tab = true;
            break;
        case KEY_CTRL_P: browse(e, -1); break;
        case KEY_CTRL_N: browse(e, +1); break;
        case KEY_CTRL_W:
            while (e.cursor > 0 && (e.buf[e.cursor - 1] == ' ' || e.buf[e.cursor - 1] == '\t'))
                backspace(e);
            while (e.cursor > 0 && e.buf[e.cursor - 1] != ' ' && e.buf[e.cursor - 1] != '\t')
                backspace(e);
            break;
        case KEY_ESC: end = escape(e, &tab); break;
        default:
            if (c >= 32 && c != KEY_CSI)
                insert_char(e, (char)c);
            break;
        }
        if (!tab)
            e.last_was_tab = false;
    }

    int result;
    if (end == line_end::eof) {
        int saved_errno = errno;
        if (e.len > 0)
            new_screen_line(e);
        errno = saved_errno;
        result = -1;
    } else {
        if (end == line_end::enter && e.len > 0 && has_history(e))
            le_history_store(st, buf);
        if (end == line_end::enter)
            buf[e.len++] = '\n';
        buf[e.len] = '\0';
        result = e.len;
    }
    le_free_candidates(&e.cand);
    int saved_errno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    sigaction(SIGWINCH, &old_winch, nullptr);
    out_flush(e);
    errno = saved_errno;
    return result;
}
