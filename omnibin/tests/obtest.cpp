// Test-only driver: exposes library helpers to the process-level tests.
//   obtest simplify PATH...      one normalised path per line
//   obtest signame N...          the signal name (or number) of each N
//   obtest signum TEXT...        the signal number of each TEXT (-1: none)
//   obtest bunzip CHUNK          decodes the bzip2 stream on standard input to
//                                standard output, CHUNK bytes a call; status 1
//                                and the error code on standard error when it fails
#include "ob_frame.h"
#include "ob_messages.h"
#include "ob_signals.h"
#include "ob_strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

} // namespace

int main(int argc, char** argv)
{
    applet_name = "obtest";
    if (argc < 2)
        return 2;
    const char* cmd = argv[1];
    if (strcmp(cmd, "bunzip") == 0 && argc == 3)
        return bunzip_stdin(atoi(argv[2]));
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
