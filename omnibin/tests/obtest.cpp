// Test-only driver: exposes library helpers to the process-level tests.
//   obtest simplify PATH...      one normalised path per line
//   obtest signame N...          the signal name (or number) of each N
//   obtest signum TEXT...        the signal number of each TEXT (-1: none)
//   obtest bunzip CHUNK          decodes the bzip2 stream on standard input to
//                                standard output, CHUNK bytes a call; status 1
//                                and the error code on standard error when it fails
//   obtest lineedit PROMPT [FLAGS [SIZE]]
//                                reads lines with the line editor (FLAGS default
//                                0x25, command names from $PATH) until the end of
//                                input; prints "N [line]" for each result N, the
//                                line with \n, \t, \\ and \xHH escapes, and the
//                                history as "history N: line" at the end; " cooked"
//                                or " raw" tells the terminal's mode after each call
#include "lineedit.h"
#include "ob_frame.h"
#include "ob_messages.h"
#include "ob_signals.h"
#include "ob_strings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <vector>

namespace {

int bunzip_stdin(int chunk)
{
    std::vector<unsigned char> in;
    unsigned char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, stdin)) > 0;)
        in.insert(in.end(), buf, buf + n);
    bunzip_data* bd;
    int r = start_bunzip(&bd, -1, in.data(), (int)in.size());
    std::vector<char> out((size_t)chunk);
    while (r >= 0) {
        r = read_bunzip(bd, out.data(), chunk);
        if (r > 0)
            fwrite(out.data(), 1, (size_t)r, stdout);
        if (r < chunk)
            break;
    }
    dealloc_bunzip(bd);
    if (r < 0) {
        fprintf(stderr, "error %d\n", r);
        return 1;
    }
    return 0;
}

int lineedit_loop(const char* prompt, int flags, int size)
{
    line_input_t* st = new_line_input_t(flags);
    std::vector<char> buf((size_t)size);
    for (;;) {
        st->path_lookup = getenv("PATH");
        int n = read_line_input(prompt, buf.data(), size, st);
        printf("%d [", n);
        for (int i = 0; n > 0 && i < n; i++) {
            unsigned char c = (unsigned char)buf[(size_t)i];
            if (c == '\n')
                fputs("\\n", stdout);
            else if (c == '\t')
                fputs("\\t", stdout);
            else if (c == '\\')
                fputs("\\\\", stdout);
            else if (c < 32 || c >= 127)
                printf("\\x%02x", c);
            else
                putchar(c);
        }
        bool eof = n < 0 && errno == 0;
        struct termios t;
        const char* mode = "";
        if (tcgetattr(0, &t) == 0)
            mode = (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO) ? " cooked" : " raw";
        printf("]%s%s\n", eof ? " eof" : "", mode);
        fflush(stdout);
        if (n < 0)
            break;
    }
    for (int i = 0; i < st->cnt_history; i++)
        printf("history %d: %s\n", i, st->history[i]);
    free_line_input_t(st);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    applet_name = "obtest";
    if (argc < 2)
        return 2;
    const char* cmd = argv[1];
    if (strcmp(cmd, "bunzip") == 0 && argc == 3)
        return bunzip_stdin(atoi(argv[2]));
    if (strcmp(cmd, "lineedit") == 0 && argc >= 3)
        return lineedit_loop(argv[2], argc > 3 ? (int)strtol(argv[3], nullptr, 0) : 0x25,
            argc > 4 ? atoi(argv[4]) : 4096);
    for (int i = 2; i < argc; i++) {
        if (strcmp(cmd, "simplify") == 0) {
            char* s = ob_simplify_path(argv[i]);
            printf("%s\n", s ? s : "(null)");
            free(s);
        } else if (strcmp(cmd, "signame") == 0) {
            printf("%s\n", get_signame(atoi(argv[i])));
        } else if (strcmp(cmd, "signum") == 0) {
            printf("%d\n", get_signum(argv[i]));
        } else {
            return 2;
        }
    }
    return 0;
}
