// libFuzzer target for the table parsers of init and mount: inittab lines
// (and the merging of their actions), and mount-table lines with type
// filters.  Input: one selector byte, then lines.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "init/init.h"
#include "sysutils/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    bool inittab = data[0] & 1;
    std::string text((const char*)data + 1, size - 1);
    InitState st;
    std::string filter;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        // the readers' own bound: lines of at most 255 characters for init
        std::string line = text.substr(at, inittab ? std::min<size_t>(nl - at, 255) : nl - at);
        at = nl + 1;
        if (inittab) {
            uint8_t kind;
            const char* command;
            char terminal[INIT_TERMINAL_SIZE];
            if (parse_inittab_line(line.data(), &kind, &command, terminal)) {
                if (strlen(terminal) >= INIT_TERMINAL_SIZE || strlen(command) > INIT_COMMAND_MAX)
                    abort();
                add_init_action(&st, kind, command, terminal);
            }
        } else {
            MountEntry e;
            if (parse_mount_line(line.data(), &e)) {
                if (filter.empty())
                    filter = e.type;
                match_fstype(e.type, filter.c_str());
                match_fstype(e.fsname, e.opts);
            }
        }
    }
    free_init_actions(&st);
    return 0;
}
