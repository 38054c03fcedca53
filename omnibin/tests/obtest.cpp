// Test-only driver: exposes library helpers to the process-level tests.
//   obtest simplify PATH...      one normalised path per line
//   obtest signame N...          the signal name (or number) of each N
//   obtest signum TEXT...        the signal number of each TEXT (-1: none)
#include "ob_messages.h"
#include "ob_signals.h"
#include "ob_strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    applet_name = "obtest";
    if (argc < 2)
        return 2;
    const char* cmd = argv[1];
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
