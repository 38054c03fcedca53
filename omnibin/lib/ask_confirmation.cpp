// The yes/no question of the file utilities.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "filetree.h"
#include "ob_xfuncs.h"

bool ob_ask_confirmation()
{
    // Byte by byte, so that no more than the answer line is taken from a
    // standard input that others (a script being run, say) read after us.
    int first = -1;
    for (;;) {
        unsigned char c;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || c == '\n')
            break;
        if (first < 0 && !isspace(c))
            first = c;
    }
    return first == 'y' || first == 'Y';
}

int confirm_and_unlink(const char* dest, int flags)
{
    if (flags & FT_INTERACTIVE) {
        ob_fflush_stdout();
        char* q = xasprintf("%s: overwrite '%s'? ", applet_name, dest);
        full_write(STDERR_FILENO, q, strlen(q));
        free(q);
        if (!ob_ask_confirmation())
            return 0;
    }
    if (unlink(dest) < 0) {
        ob_perror_msg("cannot remove '%s'", dest);
        return -1;
    }
    return 1;
}
