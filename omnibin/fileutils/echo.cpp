// echo: write the words and a line feed.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_messages.h"
#include "ob_strings.h"

OB_USAGE("echo",
    "[ARG]...\n"
    "\n"
    "Print the ARGs separated by blanks, with backslash escapes (\\c ends the output)")

int echo_main(int, char** argv)
{
    if (fcntl(STDOUT_FILENO, F_GETFL) < 0)
        return 255;
    for (char** w = argv + 1; *w; w++) {
        if (w != argv + 1)
            putchar(' ');
        for (const char* p = *w; *p;) {
            char c = *p++;
            if (c == '\\') {
                if (*p == 'c') {
                    ob_fflush_stdout();
                    return 0;
                }
                // up to '7' (digits, blank and most punctuation): kept as typed
                if ((unsigned char)*p > '7')
                    c = ob_process_escape_sequence(&p);
            }
            putchar(c);
        }
    }
    putchar('\n');
    ob_fflush_stdout();
    return 0;
}
