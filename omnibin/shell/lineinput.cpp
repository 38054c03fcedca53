// Plain line reading for the interactive shell: the prompt on standard
// output, then one line read from descriptor 0 without reading past it.
#include "lineinput.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

line_input_t* new_line_input_t(int flags)
{
    auto* s = static_cast<line_input_t*>(calloc(1, sizeof(line_input_t)));
    if (s)
        s->flags = flags;
    return s;
}

int read_line_input(const char* prompt, char* buf, int size, line_input_t*)
{
    fputs(prompt, stdout);
    fflush(stdout);
    int n = 0;
    while (n < size - 1) {
        ssize_t r = read(0, buf + n, 1);
        if (r < 0 && errno == EINTR) {
            if (n == 0)
                return 0;
            continue;
        }
        if (r <= 0) {
            if (n == 0) {
                errno = 0;
                return -1;
            }
            break;
        }
        if (buf[n++] == '\n')
            break;
    }
    buf[n] = 0;
    return n;
}
