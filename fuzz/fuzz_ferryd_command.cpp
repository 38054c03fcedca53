// Fuzzes one session's input: the control line reader, the cleaning, the
// command table match and the argument parsers of the commands that touch
// nothing outside the process (PORT, EPRT, TYPE, REST, OPTS, HELP).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ferryd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool init = false;
    if (!init) {
        control_set_reply_fd(open("/dev/null", O_WRONLY)); // replies go nowhere
        init = true;
    }
    if (size > 60000)
        return 0;
    int p[2];
    if (pipe(p) != 0)
        return 0;
    if (write(p[1], data, size) != static_cast<ssize_t>(size)) {
        close(p[0]);
        close(p[1]);
        return 0;
    }
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    auto* s = new ferryd_session;
    char line[CMD_LINE_MAX + 1];
    bool overlong;
    s->state = logged_in;
    int n;
    while ((n = control_getline(*s, line, CMD_LINE_MAX, &overlong, 0)) >= 0) {
        clean_line(line, static_cast<size_t>(n));
        strip_telnet(line);
        const ftp_command* c = find_command(line);
        if (!c || overlong)
            continue;
        char* arg = line + strlen(c->name);
        while (*arg == ' ')
            arg++;
        if (c->handler == command_port || c->handler == command_eprt ||
            c->handler == command_type || c->handler == command_rest ||
            c->handler == command_opts || c->handler == command_help ||
            c->handler == command_feat || c->handler == command_syst)
            c->handler(*s, arg);
    }
    transfer_end(*s);
    delete s;
    dup2(saved, 0);
    close(saved);
    return 0;
}
