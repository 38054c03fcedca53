// sed executor: the state record, buffers, output streams with their line-end
// state, the one-line-ahead input reader and the editing cycle.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutils/sed.h"
#include "ob_xfuncs.h"

namespace {

// Constant-initialised: omnibin runs no constructors at start-up.
constinit sed_state g_state {};

// Sizes of the stream buffers; nothing outside depends on them.
constexpr size_t kOutBuf = 64 * 1024;
// First size of the input buffer; read_more doubles it when a single line fills it, so this does
// not bound the line length.
constexpr size_t kInBuf = 128 * 1024;

} // namespace

sed_state* sed_G = &g_state;

// ---------------------------------------------------------------- buffers

void sbuf_reserve(sed_buf* b, size_t n)
{
    // n leaves out the closing NUL, hence n + 1. Capacity starts at 64 and doubles: n = 100 needs
    // 101 bytes and gets 128. An empty buffer gets storage even for n = 0, which sbuf_set needs to
    // store its NUL.
    if (n + 1 <= b->cap)
        return;
    if (sed_G->size_limit && n > sed_G->size_limit)
        sed_fatal("size limit");
    size_t cap = b->cap ? b->cap : 64;
    while (cap < n + 1)
        cap *= 2;
    b->p = static_cast<char*>(xrealloc(b->p, cap));
    b->cap = cap;
}

// s may point into b itself, as when D drops the front of the pattern space; that is why this uses
// memmove. It holds only while n fits the present capacity, since growing may move the storage.
void sbuf_set(sed_buf* b, const char* s, size_t n)
{
    sbuf_reserve(b, n);
    if (n)
        memmove(b->p, s, n);
    b->len = n;
    b->p[n] = '\0';
}

// Unlike sbuf_set, s must lie outside b: the reserve may move the storage and memcpy allows no
// overlap.
void sbuf_append(sed_buf* b, const char* s, size_t n)
{
    sbuf_reserve(b, b->len + n);
    memcpy(b->p + b->len, s, n);
    b->len += n;
    b->p[b->len] = '\0';
}

void sbuf_putc(sed_buf* b, char c)
{
    // Room is needed for the new byte and the NUL after it.
    if (b->len + 2 > b->cap)
        sbuf_reserve(b, b->len + 1);
    b->p[b->len++] = c;
    b->p[b->len] = '\0';
}

void sbuf_free(sed_buf* b)
{
    free(b->p);
    *b = {};
}

// ---------------------------------------------------------------- state

void sed_init(int regex_flags)
{
    // The record is emptied first, because the calls below store a pointer into it that the
    // clearing would wipe out.
    sed_free_all();
    sed_state& G = *sed_G;
    G.regex_flags = regex_flags;
    G.rd.fd = -1;
    sed_output_init(&G.stdout_stream, STDOUT_FILENO);
    G.out = &G.stdout_stream;
}

void sed_fatal(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ob_verror_msg(fmt, ap, nullptr);
    va_end(ap);
    xfunc_die();
}

// Commands own their text, repl and ytab, but only borrow patterns and outputs. Those are freed
// through their own lists, so one shared by several commands is freed once. Queued appends borrow
// their text in the same way.
void sed_free_all()
{
    sed_state& G = *sed_G;
    for (sed_command* c = G.first; c;) {
        sed_command* n = c->next;
        free(c->text);
        free(c->repl);
        free(c->ytab);
        free(c);
        c = n;
    }
    for (sed_regex* r = G.regexes; r;) {
        sed_regex* n = r->next_alloc;
        if (r->compiled)
            regfree(&r->re);
        free(r->literal);
        free(r->must);
        free(r);
        r = n;
    }
    for (sed_output* o = G.outputs; o;) {
        sed_output* n = o->next;
        // Standard error is on this list without owns_fd and stays open.
        if (o->owns_fd && o->fd >= 0)
            close(o->fd);
        free(o->name);
        free(o->buf);
        free(o);
        o = n;
    }
    free(G.stdout_stream.buf);
    free(G.file_stream.buf);
    for (sed_append* a = G.append_head; a;) {
        sed_append* n = a->next;
        free(a);
        a = n;
    }
    for (sed_append* a = G.append_free; a;) {
        sed_append* n = a->next;
        free(a);
        a = n;
    }
    if (G.rd.fd >= 0 && !G.rd.fd_is_stdin)
        close(G.rd.fd);
    free(G.rd.buf);
    free(G.open_blocks);
    sbuf_free(&G.held);
    sbuf_free(&G.ps);
    sbuf_free(&G.hold);
    sbuf_free(&G.scratch);
    sbuf_free(&G.scan);
    sbuf_free(&G.scan2);
    free(G.temp_name);
    // Clearing the record also drops the borrowed pointers such as out and last_re, and a second
    // call finds nothing left to free.
    G = {};
    G.rd.fd = -1;
}

// ---------------------------------------------------------------- outputs

void sed_output_init(sed_output* o, int fd)
{
    // buf is left as it is, so the stream of -i reuses one buffer from file to file.
    o->fd = fd;
    o->len = 0;
    o->missing_newline = false;
    o->broken = false;
}

// Commands that name the same file share one stream: the file is truncated once and their output
// keeps its order. /dev/stdout gives the main output stream for the same reason.
sed_output* sed_open_output(const char* name)
{
    sed_state& G = *sed_G;
    if (strcmp(name, "/dev/stdout") == 0 && !G.no_files)
        return &G.stdout_stream;
    for (sed_output* o = G.outputs; o; o = o->next)
        if (strcmp(o->name, name) == 0)
            return o;
    auto* o = static_cast<sed_output*>(xzalloc(sizeof(sed_output)));
    // The record goes on the list with fd -1 before the file is opened, so if the open ends the
    // run, sed_free_all can still release it and has no descriptor to close.
    o->fd = -1;
    o->next = G.outputs;
    G.outputs = o;
    o->name = xstrdup(name);
    if (G.no_files) {
        o->fd = -1; // writes are counted, not made
        return o;
    }
    if (strcmp(name, "/dev/stderr") == 0) {
        o->fd = STDERR_FILENO;
    } else {
        o->fd = xopen_mode(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        o->owns_fd = true;
    }
    return o;
}

// broken is set before dying because the exit handler flushes standard output again; the mark
// keeps it from writing to a stream that has already failed. The exit status becomes 4.
void sed_write_failed(sed_output* o)
{
    o->broken = true;
    xfunc_error_retval = 4;
    ob_perror_msg_and_die("%s", ob_msg_write_error);
}

void sed_flush(sed_output* o, bool may_die)
{
    if (!o->len || o->broken)
        return;
    size_t n = o->len;
    // The length is cleared before the write, so bytes that fail to go out are not sent a second
    // time. A stream without a descriptor just drops them.
    o->len = 0;
    if (o->fd < 0)
        return;
    if (full_write(o->fd, o->buf, n) != static_cast<ssize_t>(n)) {
        if (may_die)
            sed_write_failed(o);
        o->broken = true;
    }
}

namespace {

// Collects output and writes it when the next piece does not fit. With 65000 bytes held, 1000 more
// would pass 65536, so the 65000 go out first. A piece as large as the buffer is written directly,
// after that flush so the order holds.
inline void out_bytes(sed_output* o, const char* s, size_t n)
{
    if (!o->buf)
        o->buf = static_cast<char*>(xmalloc(kOutBuf));
    if (o->len + n > kOutBuf) {
        sed_flush(o, true);
        if (n >= kOutBuf) {
            if (o->fd >= 0 && full_write(o->fd, s, n) != static_cast<ssize_t>(n))
                sed_write_failed(o);
            return;
        }
    }
    memcpy(o->buf + o->len, s, n);
    o->len += n;
}

inline void out_byte(sed_output* o, char c)
{
    // Short path for a byte that fits; a missing or full buffer is left to out_bytes.
    if (o->buf && o->len < kOutBuf) {
        o->buf[o->len++] = c;
        return;
    }
    out_bytes(o, &c, 1);
}

} // namespace

// A line read without its line end is written without one, and the newline is made up for only
// when more output follows on the same stream. With the input "x" and the command p, the first
// print leaves missing_newline set and the second writes the newline and then x, giving "x",
// newline, "x" and no newline at the end.
void sed_puts(sed_output* o, const char* s, size_t n, int end)
{
    if (o->missing_newline) {
        out_byte(o, '\n');
        o->missing_newline = false;
    }
    out_bytes(o, s, n);
    if (end == SED_END_NONE)
        o->missing_newline = true;
    else if (end == SED_END_NUL || end == SED_END_NUL_LAST)
        out_byte(o, '\0');
    else
        out_byte(o, static_cast<char>(end));
}

void sed_close_outputs()
{
    sed_state& G = *sed_G;
    for (sed_output* o = G.outputs; o; o = o->next) {
        sed_flush(o, true);
        if (o->owns_fd) {
            int fd = o->fd;
            // The descriptor is forgotten before the close, so sed_free_all cannot close it again.
            // The result of close is checked because some file systems report a failed write only
            // then.
            o->fd = -1;
            o->owns_fd = false;
            if (close(fd) != 0)
                sed_write_failed(o);
        }
    }
    sed_flush(&G.stdout_stream, true);
}

// ---------------------------------------------------------------- input

namespace {

void note_slow(sed_reader& r)
{
    struct stat st;
    // A failing fstat counts as slow, which costs extra flushes but does not hold output back from
    // a waiting reader.
    r.slow = fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode);
}

// A file that cannot be opened sets exit status 1 and is passed over; false means the names have
// run out. idx already points past the opened name, so read_more finds it at idx - 1.
bool open_next_input(sed_reader& r)
{
    sed_state& G = *sed_G;
    while (r.idx < r.count) {
        const char* name = r.names[r.idx++];
        if (!name || (name[0] == '-' && name[1] == '\0')) {
            r.fd = STDIN_FILENO;
            r.fd_is_stdin = true;
        } else {
            r.fd = open_or_warn(name, O_RDONLY);
            r.fd_is_stdin = false;
            if (r.fd < 0) {
                G.status = 1;
                continue;
            }
        }
        r.fd_eof = false;
        note_slow(r);
        return true;
    }
    return false;
}

// Descriptors marked fd_is_stdin belong to someone else and are only let go of.
void close_input(sed_reader& r)
{
    if (r.fd >= 0 && !r.fd_is_stdin)
        close(r.fd);
    r.fd = -1;
}

// Reads more of the current file into the buffer, keeping [pos, end).
// Returns false at its end.
bool read_more(sed_reader& r)
{
    if (r.fd < 0 || r.fd_eof)
        return false;
    // Unread bytes move to the front once the buffer is full, used up or more than half consumed.
    // With pos 70000 and end 70500 in 131072 bytes, 500 bytes move, and a NUL noted at 70100 is
    // now at 100. Positions a caller keeps across this call become stale.
    if (r.pos > 0 && (r.end == r.cap || r.pos == r.end || r.pos > r.cap / 2)) {
        size_t keep = r.end - r.pos;
        memmove(r.buf, r.buf + r.pos, keep);
        if (r.nul_pos != SIZE_MAX)
            r.nul_pos -= r.pos;
        r.end = keep;
        r.pos = 0;
    }
    // Still full after the move means that one unfinished line takes up the whole buffer, or that
    // there is no buffer yet.
    if (r.end == r.cap) {
        size_t cap = r.cap ? r.cap * 2 : kInBuf;
        if (sed_G->size_limit && cap > sed_G->size_limit * 2)
            sed_fatal("size limit");
        r.buf = static_cast<char*>(xrealloc(r.buf, cap));
        r.cap = cap;
    }
    if (r.slow)
        sed_flush(&sed_G->stdout_stream, true);
    ssize_t n = safe_read(r.fd, r.buf + r.end, r.cap - r.end);
    if (n < 0) {
        const char* name = !r.names   ? r.fd_name
            : r.fd_is_stdin || !r.idx ? "-"
                                      : r.names[r.idx - 1];
        ob_perror_msg("%s: %s", ob_msg_read_error, name);
        sed_G->status = 1;
        // A read error is handled like the end of the file, so the lines read so far are still
        // edited. The flag lets edit_in_place keep the original instead of replacing it with a
        // shortened copy.
        r.read_failed = true;
        n = 0;
    }
    if (n == 0) {
        r.fd_eof = true;
        return false;
    }
    size_t old_end = r.end;
    r.end += static_cast<size_t>(n);
    // nul_pos holds the first unread NUL, so an earlier one stands and new bytes are searched only
    // when none is known.
    if (r.nul_pos == SIZE_MAX) {
        const void* z = memchr(r.buf + old_end, '\0', static_cast<size_t>(n));
        if (z)
            r.nul_pos = static_cast<size_t>(static_cast<const char*>(z) - r.buf);
    }
    return true;
}

// True when another line exists in the stream; opens the next files as needed.
bool has_input(sed_reader& r)
{
    for (;;) {
        if (r.pos < r.end)
            return true;
        if (r.fd >= 0 && read_more(r))
            return true;
        // The current file is used up. The loop is needed because the next one may be empty, and
        // then the one after it has to be tried.
        close_input(r);
        r.pos = r.end = 0;
        r.nul_pos = SIZE_MAX;
        if (!open_next_input(r))
            return false;
    }
}

// Reads the next line into DST; false at the end of the stream.
bool read_line(sed_reader& r, sed_buf* dst, int* end)
{
    if (!has_input(r))
        return false;
    size_t scanned = r.pos;
    for (;;) {
        // A line ends at a newline or a NUL, whichever comes first. For "ab", NUL, "cd", newline,
        // the search stops at the NUL and yields "ab" with SED_END_NUL; the next call yields "cd"
        // with SED_END_LF.
        size_t limit = r.nul_pos != SIZE_MAX ? r.nul_pos : r.end;
        const char* nl = static_cast<const char*>(memchr(r.buf + scanned, '\n', limit - scanned));
        size_t stop;
        if (nl) {
            stop = static_cast<size_t>(nl - r.buf);
            *end = SED_END_LF;
        } else if (r.nul_pos != SIZE_MAX) {
            stop = r.nul_pos;
            *end = SED_END_NUL;
        } else {
            // read_more may shift the buffer, so the place already searched is kept as a distance
            // from pos. With pos 70000 and end 70500 off is 500, and after a shift to pos 0 the
            // search goes on at 500. read_more stays within the current file, so an unfinished
            // last line is not joined to the first line of the next file.
            size_t off = r.end - r.pos;
            if (read_more(r)) {
                scanned = r.pos + off;
                continue;
            }
            // The file ends without a line end.
            sbuf_set(dst, r.buf + r.pos, r.end - r.pos);
            r.pos = r.end;
            *end = SED_END_NONE;
            return true;
        }
        sbuf_set(dst, r.buf + r.pos, stop - r.pos);
        r.pos = stop + 1;
        if (*end == SED_END_NUL) {
            // The noted NUL has just been consumed, so the next one in the buffer is looked up.
            // After a newline this is not needed, because a noted NUL still lies ahead.
            const void* z = memchr(r.buf + r.pos, '\0', r.end - r.pos);
            r.nul_pos = z ? static_cast<size_t>(static_cast<const char*>(z) - r.buf) : SIZE_MAX;
            if (r.pos == r.end && !read_more(r))
                *end = SED_END_NUL_LAST;
        }
        return true;
    }
}

// This can read ahead or open the following file, and so may wait on a terminal. Empty and
// unreadable files are passed over, so $ means the last line of the whole stream, not of one file.
bool at_last_line()
{
    return !has_input(sed_G->rd);
}

// ---------------------------------------------------------------- matching

// Counts work against the fuzz driver's budget.
inline void charge(uint64_t n)
{
    sed_state& G = *sed_G;
    if (G.step_limit && (G.steps += n) > G.step_limit)
        sed_fatal("step limit");
}

// Finds RE in S[0, len) from START on; M[0] gets the match, M[1..nm) the groups.
bool re_find(sed_regex* re, const char* s, size_t len, size_t start, regmatch_t* m, unsigned nm)
{
    // One step plus one for each full 64 bytes: a 200-byte line costs 3 + 1 = 4.
    charge((len >> 6) + 1);
    if (re->literal) {
        if (start > len)
            return false;
        const char* f;
        if (re->literal_len == 1)
            f = static_cast<const char*>(memchr(s + start, re->literal[0], len - start));
        else
            f = static_cast<const char*>(
                memmem(s + start, len - start, re->literal, re->literal_len));
        if (!f)
            return false;
        m[0].rm_so = static_cast<regoff_t>(f - s);
        m[0].rm_eo = static_cast<regoff_t>(f - s + re->literal_len);
        // Plain text has no groups; -1 makes append_group add nothing for them.
        for (unsigned i = 1; i < nm; i++)
            m[i].rm_so = m[i].rm_eo = -1;
        return true;
    }
    // A cheap search for text that a match must contain spares the far slower regexec on lines
    // without it.
    if (re->must_len && (start > len || !memmem(s + start, len - start, re->must, re->must_len)))
        return false;
#ifdef REG_STARTEND
    // The range goes in through m[0] even when nm is 0, so the caller must supply at least one
    // element. Giving the end this way also lets the text contain NUL bytes.
    m[0].rm_so = static_cast<regoff_t>(start);
    m[0].rm_eo = static_cast<regoff_t>(len);
    return regexec(&re->re, s, nm, m, REG_STARTEND) == 0;
#else
    // Here offsets count from s + start and are shifted back below: start 5 with a match at 2
    // becomes 7. REG_NOTBOL stops ^ from matching in the middle of the line.
    if (regexec(&re->re, s + start, nm ? nm : 1, m, start ? REG_NOTBOL : 0) != 0)
        return false;
    for (unsigned i = 0; i < (nm ? nm : 1); i++)
        if (m[i].rm_so >= 0) {
            m[i].rm_so += static_cast<regoff_t>(start);
            m[i].rm_eo += static_cast<regoff_t>(start);
        }
    return true;
#endif
}

// A null pattern means the one used last while running, not the one written last in the script. A
// command that was skipped has therefore not changed it.
sed_regex* resolve_re(sed_regex* re)
{
    sed_state& G = *sed_G;
    if (!re)
        re = G.last_re;
    if (!re)
        sed_fatal("no previous regexp");
    G.last_re = re;
    return re;
}

bool addr_matches(const sed_addr& a)
{
    sed_state& G = *sed_G;
    switch (a.kind) {
    case SED_ADDR_LINE: return G.line_no == a.line;
    case SED_ADDR_LAST: return at_last_line();
    case SED_ADDR_REGEX: {
        regmatch_t m[1];
        return re_find(resolve_re(a.re), G.ps.p, G.ps.len, 0, m, 0);
    }
    default: return true;
    }
}

bool applies(sed_command* c)
{
    sed_state& G = *sed_G;
    bool r;
    if (c->a1.kind == SED_ADDR_NONE) {
        r = true;
    } else if (c->a2.kind == SED_ADDR_NONE) {
        r = addr_matches(c->a1);
    } else if (!c->in_range) {
        // A range whose first address is a line number and which ended on
        // this line does not start again when a branch or D runs the script
        // once more on the same line.
        r = !(c->a1.kind == SED_ADDR_LINE && c->range_end == G.line_no) && addr_matches(c->a1);
        if (r) {
            if (c->a2.kind == SED_ADDR_LINE)
                c->in_range = c->a2.line > G.line_no;
            else if (c->a2.kind == SED_ADDR_LAST)
                c->in_range = !at_last_line();
            else
                c->in_range = true;
            if (!c->in_range)
                c->range_end = G.line_no;
        }
    } else {
        r = true;
        if (c->a2.kind == SED_ADDR_LINE)
            c->in_range = G.line_no < c->a2.line;
        else
            c->in_range = !addr_matches(c->a2);
        if (!c->in_range)
            c->range_end = G.line_no;
    }
    return c->negate ? !r : r;
}

// ---------------------------------------------------------------- commands

void queue_append(const char* text, size_t len, bool is_file)
{
    sed_state& G = *sed_G;
    // Records come from the free list where possible. The text is borrowed from the command and
    // must live until flush_appends; adding at the tail keeps the order of the script.
    sed_append* a = G.append_free;
    if (a)
        G.append_free = a->next;
    else
        a = static_cast<sed_append*>(xmalloc(sizeof(sed_append)));
    a->next = nullptr;
    a->text = text;
    a->len = len;
    a->is_file = is_file;
    if (G.append_tail)
        G.append_tail->next = a;
    else
        G.append_head = a;
    G.append_tail = a;
}

void copy_file_to_output(const char* name)
{
    sed_state& G = *sed_G;
    if (G.no_files)
        return;
    int fd = open(name, O_RDONLY);
    // A file that cannot be opened is passed over without a message or a change of status.
    if (fd < 0)
        return;
    char buf[4096];
    char lastc = '\n';
    bool any = false;
    for (;;) {
        ssize_t n = safe_read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        // The newline owed by the previous line waits until the file has delivered bytes, so an
        // empty file leaves the output untouched.
        if (!any && G.out->missing_newline) {
            G.out->missing_newline = false;
            out_byte(G.out, '\n');
        }
        any = true;
        out_bytes(G.out, buf, static_cast<size_t>(n));
        lastc = buf[n - 1];
    }
    close(fd);
    if (any) {
        G.out->missing_newline = false;
        if (lastc != '\n')
            out_byte(G.out, '\n');
    }
}

// Runs at the end of a cycle and before n or N reads on, so queued text lands after the line that
// queued it. r files are opened here, not when the command ran, and so show their present content.
void flush_appends()
{
    sed_state& G = *sed_G;
    while (sed_append* a = G.append_head) {
        G.append_head = a->next;
        if (!G.append_head)
            G.append_tail = nullptr;
        if (a->is_file)
            copy_file_to_output(a->text);
        else
            sed_puts(G.out, a->text, a->len, SED_END_LF);
        a->next = G.append_free;
        G.append_free = a;
    }
}

void print_ps(sed_output* o)
{
    sed_state& G = *sed_G;
    // line_end belongs to the line read last, so after N the joined text ends the way its second
    // line did.
    sed_puts(o, G.ps.p, G.ps.len, G.line_end);
}

// Reads the next line for n and N: the queued texts go out first.
bool next_line(sed_buf* dst)
{
    sed_state& G = *sed_G;
    // Checked before the flush: with no line left, the queued texts stay for sed_run to write at
    // the end of the cycle. It also means the read_line below has a line to deliver.
    if (at_last_line())
        return false;
    flush_appends();
    read_line(G.rd, dst, &G.line_end);
    G.line_no++;
    G.replaced = false; // t and T look back to the latest line read
    return true;
}

void append_group(sed_buf* o, const char* s, const regmatch_t& m)
{
    if (m.rm_so >= 0 && m.rm_eo > m.rm_so)
        sbuf_append(o, s + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
}

void substitute(sed_command* c)
{
    sed_state& G = *sed_G;
    sed_regex* re = resolve_re(c->sub);
    // At most ten entries: the whole match and groups 1 to 9.
    unsigned nm = re->nsub + 1 > 10 ? 10 : re->nsub + 1;
    regmatch_t m[10];
    const char* s = G.ps.p;
    size_t len = G.ps.len;
    size_t start = 0;
    size_t prev_end = SIZE_MAX;
    int64_t count = 0;
    bool done = false;
    sed_buf& o = G.scratch;
    o.len = 0;
    while (start <= len) {
        if (!re_find(re, s, len, start, m, nm))
            break;
        size_t so = static_cast<size_t>(m[0].rm_so);
        size_t eo = static_cast<size_t>(m[0].rm_eo);
        if (so == eo && so == prev_end) {
            // An empty match right after the previous match does not count.
            if (so >= len)
                break;
            sbuf_append(&o, s + start, so + 1 - start);
            start = so + 1;
            continue;
        }
        sbuf_append(&o, s + start, so - start);
        count++;
        if (c->occurrence == 0 || count == c->occurrence) {
            for (unsigned i = 0; i < c->nrepl; i++) {
                const sed_repl_part& p = c->repl[i];
                if (p.group < 0)
                    sbuf_append(&o, c->text + p.off, p.len);
                else if (static_cast<unsigned>(p.group) < nm)
                    append_group(&o, s, m[p.group]);
            }
            done = true;
            // With a number given, the work stops after that match and the rest is copied below:
            // s/a/X/2 turns "aaa" into "aXa".
            if (c->occurrence != 0) {
                start = eo;
                break;
            }
        } else {
            sbuf_append(&o, s + so, eo - so);
        }
        prev_end = eo;
        // An empty match does not advance, so one byte is copied and stepped over; otherwise the
        // loop would not end.
        if (so == eo) {
            if (so >= len) {
                start = len;
                break;
            }
            sbuf_putc(&o, s[so]);
            start = so + 1;
        } else {
            start = eo;
        }
    }
    // Nothing was replaced: the pattern space is untouched, the partial copy in scratch is
    // dropped, and an earlier success stays recorded for t.
    if (!done)
        return;
    if (start < len)
        sbuf_append(&o, s + start, len - start);
    sed_buf t = G.ps;
    G.ps = G.scratch;
    G.scratch = t;
    G.replaced = true;
    if (c->print)
        print_ps(G.out);
    if (c->out)
        print_ps(c->out);
}

[[noreturn]] void missing_label(sed_command* c)
{
    sed_fatal("can't find label for jump to '%s'", c->text);
}

void put_line_number()
{
    sed_state& G = *sed_G;
    char num[24];
    int n = snprintf(num, sizeof num, "%lld", static_cast<long long>(G.line_no));
    sed_puts(G.out, num, static_cast<size_t>(n), SED_END_LF);
}

// Tells sed_run whether to print the pattern space and whether to stop after this cycle. Queued
// appends are written in all four cases.
enum class cycle_end { print, no_print, quit, quit_no_print };

// Runs the script over the pattern space once.
cycle_end run_script()
{
    sed_state& G = *sed_G;
    sed_command* c = G.first;
    while (c) {
        charge(1);
        if (!applies(c)) {
            // For a skipped block, jump is its closing brace, so execution goes on after it.
            c = (c->cmd == '{' && c->jump) ? c->jump->next : c->next;
            continue;
        }
        switch (c->cmd) {
        case '=': put_line_number(); break;
        case 'a': queue_append(c->text, c->text_len, false); break;
        case 'i': sed_puts(G.out, c->text, c->text_len, SED_END_LF); break;
        case 'c':
            if (!(c->a2.kind != SED_ADDR_NONE && c->in_range))
                sed_puts(G.out, c->text, c->text_len, SED_END_LF);
            return cycle_end::no_print;
        case 'd': return cycle_end::no_print;
        case 'D': {
            const char* nl = static_cast<const char*>(memchr(G.ps.p, '\n', G.ps.len));
            if (!nl)
                return cycle_end::no_print;
            // "a", newline, "b" becomes "b" and the script starts over without reading a line.
            // Queued appends wait until the cycle really ends.
            size_t cut = static_cast<size_t>(nl - G.ps.p) + 1;
            sbuf_set(&G.ps, G.ps.p + cut, G.ps.len - cut);
            c = G.first;
            continue;
        }
        case 'g': sbuf_set(&G.ps, G.hold.p ? G.hold.p : "", G.hold.len); break;
        case 'G':
            sbuf_putc(&G.ps, '\n');
            sbuf_append(&G.ps, G.hold.p ? G.hold.p : "", G.hold.len);
            break;
        case 'h': sbuf_set(&G.hold, G.ps.p, G.ps.len); break;
        case 'H':
            sbuf_putc(&G.hold, '\n');
            sbuf_append(&G.hold, G.ps.p, G.ps.len);
            break;
        case 'x': {
            // The pattern space must have storage, because other commands pass its pointer on
            // without a null check.
            if (!G.hold.p)
                sbuf_set(&G.hold, "", 0);
            sed_buf t = G.ps;
            G.ps = G.hold;
            G.hold = t;
            break;
        }
        case 'n':
            if (!G.quiet)
                print_ps(G.out);
            // The line has just been printed, so the quit must not print it again.
            if (!next_line(&G.ps))
                return cycle_end::quit_no_print;
            break;
        case 'N':
            if (at_last_line())
                return cycle_end::quit_no_print;
            sbuf_putc(&G.ps, '\n');
            // read_line overwrites its target, so the new line goes to scratch first and is then
            // added after the newline.
            if (!next_line(&G.scratch))
                return cycle_end::quit_no_print;
            sbuf_append(&G.ps, G.scratch.p, G.scratch.len);
            break;
        case 'p': print_ps(G.out); break;
        case 'P': {
            const char* nl = static_cast<const char*>(memchr(G.ps.p, '\n', G.ps.len));
            if (nl)
                sed_puts(G.out, G.ps.p, static_cast<size_t>(nl - G.ps.p), SED_END_LF);
            else
                print_ps(G.out);
            break;
        }
        case 'q': return cycle_end::quit;
        case 'r': queue_append(c->text, c->text_len, true); break;
        case 'w': print_ps(c->out); break;
        case 'y':
            // The table is indexed by unsigned byte; a plain char above 127 could be negative and
            // read in front of it.
            for (size_t i = 0; i < G.ps.len; i++)
                G.ps.p[i] = static_cast<char>(c->ytab[static_cast<unsigned char>(G.ps.p[i])]);
            break;
        case 's': substitute(c); break;
        case 't':
            if (!G.replaced)
                break;
            // Taking the jump uses up the success, so a loop built on t ends once s no longer
            // matches.
            G.replaced = false;
            [[fallthrough]];
        case 'b':
        jump:
            // An unknown label ends the run only when the jump is actually taken.
            if (c->jump_missing)
                missing_label(c);
            if (!c->jump)
                return cycle_end::print;
            c = c->jump;
            continue;
        case 'T':
            if (!G.replaced)
                goto jump;
            break;
        default: // : { } l
            break;
        }
        c = c->next;
    }
    return cycle_end::print;
}

} // namespace

// Sets up the reader without opening anything; has_input opens the first file when a line is
// wanted. names is borrowed and must last for the run. The input buffer is kept for reuse.
void sed_reader_start(const char* const* names, size_t count)
{
    sed_reader& r = sed_G->rd;
    close_input(r);
    r.names = names;
    r.count = count;
    r.idx = 0;
    r.pos = r.end = 0;
    r.nul_pos = SIZE_MAX;
    r.fd_eof = false;
    r.read_failed = false;
    sed_G->line_no = 0;
}

void sed_reader_start_fd(int fd, const char* name)
{
    sed_reader& r = sed_G->rd;
    // This comes first because it closes and resets fd. With no names listed, the stream ends when
    // the descriptor does.
    sed_reader_start(nullptr, 0);
    r.fd_name = name;
    r.fd = fd;
    r.fd_is_stdin = true; // not ours to close
    note_slow(r);
}

// Runs one cycle per line: read, run the script, print unless -n or the script prevents it, then
// write the queued appends so they follow the line. quit stays set in the state, which also keeps
// sed_main from starting further input. The hold space carries over from one run to the next.
void sed_run()
{
    sed_state& G = *sed_G;
    while (!G.quit && read_line(G.rd, &G.ps, &G.line_end)) {
        G.line_no++;
        G.replaced = false;
        cycle_end e = run_script();
        if (e == cycle_end::print || e == cycle_end::quit) {
            if (!G.quiet)
                print_ps(G.out);
        }
        flush_appends();
        if (e == cycle_end::quit || e == cycle_end::quit_no_print)
            G.quit = true;
    }
    // After q an input file may still be open.
    close_input(G.rd);
}
