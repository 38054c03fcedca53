// sed internals shared by the script compiler (sed_parse.cpp), the executor
// (sed_exec.cpp) and the applet entry (sed.cpp).  All state lives in one
// record so that a failed run can be released whole (the fuzz driver does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <regex.h>

// A growable byte string, always NUL-terminated when it has storage.
struct sed_buf {
    char* p;
    size_t len;
    size_t cap;
};

// A compiled pattern: plain text is matched with memmem, the rest by regexec.
struct sed_regex {
    sed_regex* next_alloc; // every pattern is on the state's list
    regex_t re;
    bool compiled;
    char* literal;
    size_t literal_len;
    char* must; // text every match contains; lines without it are skipped
    size_t must_len;
    unsigned nsub;
};

enum sed_addr_kind : uint8_t { SED_ADDR_NONE, SED_ADDR_LINE, SED_ADDR_LAST, SED_ADDR_REGEX };

struct sed_addr {
    sed_addr_kind kind;
    int64_t line;
    sed_regex* re; // null with SED_ADDR_REGEX: the last pattern used
};

// An output stream with its own line-end state.
struct sed_output {
    sed_output* next;
    char* name;
    int fd;
    bool owns_fd;
    bool missing_newline; // the last line went out without its line end
    bool broken; // a write failed; nothing more is tried at exit
    char* buf;
    size_t len;
};

// One piece of a replacement: literal text or a subexpression (0 for &).
struct sed_repl_part {
    int group; // -1: literal text[off, off+len)
    size_t off;
    size_t len;
};

struct sed_command {
    sed_command* next;
    sed_addr a1;
    sed_addr a2;
    bool negate;
    bool in_range;
    int64_t range_end; // the line on which the range last ended (0: none)
    char cmd;
    char* text; // a i c text; r w file name; label; y is in ytab
    size_t text_len;
    sed_regex* sub; // s: null means the last pattern used
    sed_repl_part* repl;
    unsigned nrepl;
    int64_t occurrence; // 0: every match
    bool print;
    sed_output* out; // w, and the w flag of s
    sed_command* jump; // { : its }; b t T: the label (null: end of script)
    bool jump_missing; // b t T whose label does not exist
    unsigned char* ytab;
};

struct sed_append {
    sed_append* next;
    const char* text; // a: text; r: file name
    size_t len;
    bool is_file;
};

// Input: the files of one run, read as one stream, one line ahead.
struct sed_reader {
    const char* const* names;
    size_t count;
    size_t idx;
    int fd = -1;
    bool fd_is_stdin;
    bool fd_eof;
    bool slow; // a pipe or terminal: what is written goes out before waiting
    bool read_failed; // a read error ended a file early
    const char* fd_name; // the name of a reader started on a descriptor
    char* buf;
    size_t cap;
    size_t pos;
    size_t end;
    size_t nul_pos; // first NUL at or after pos below end, or SIZE_MAX
};

enum { SED_END_NUL = 0, SED_END_NONE = 1, SED_END_NUL_LAST = 2, SED_END_LF = 10 };

struct sed_state {
    // compiled script
    sed_command* first;
    sed_command* last;
    sed_regex* regexes;
    int regex_flags; // REG_EXTENDED with -r
    int quiet;
    bool script_started;
    sed_buf held; // a script line that ended with a backslash
    bool has_held;
    sed_command** open_blocks;
    size_t n_open_blocks;
    size_t cap_open_blocks;

    // outputs
    sed_output* outputs; // w files
    sed_output* out; // where the pattern space goes
    sed_output stdout_stream;
    sed_output file_stream; // the temporary file of -i

    // run state
    sed_buf ps;
    sed_buf hold;
    sed_buf scratch;
    sed_buf scan; // parser scratch
    sed_buf scan2;
    int line_end;
    int64_t line_no;
    sed_regex* last_re;
    bool replaced;
    bool quit;
    sed_append* append_head;
    sed_append* append_tail;
    sed_append* append_free;
    sed_reader rd;
    int status; // 0, or 1 after an input file could not be opened
    char* temp_name;

    // limits for the fuzz driver (0: none); touching files is refused there
    uint64_t step_limit;
    uint64_t steps;
    size_t size_limit;
    bool no_files;
};

extern sed_state* sed_G;

// state
void sed_init(int regex_flags);
void sed_free_all();
[[noreturn]] void sed_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// buffers
void sbuf_reserve(sed_buf* b, size_t n);
void sbuf_set(sed_buf* b, const char* s, size_t n);
void sbuf_append(sed_buf* b, const char* s, size_t n);
void sbuf_putc(sed_buf* b, char c);
void sbuf_free(sed_buf* b);

// compiler
void sed_add_script_text(const char* text); // one -e text
void sed_add_script_line(const char* line, size_t len); // one line of a -f file
void sed_finish_script();

// outputs
sed_output* sed_open_output(const char* name);
void sed_output_init(sed_output* o, int fd);
void sed_puts(sed_output* o, const char* s, size_t n, int end);
void sed_flush(sed_output* o, bool may_die);
void sed_close_outputs();
[[noreturn]] void sed_write_failed(sed_output* o);

// executor
void sed_reader_start(const char* const* names, size_t count);
void sed_reader_start_fd(int fd, const char* name = "-");
void sed_run(); // the cycles over the current reader
