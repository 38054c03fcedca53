// wget's response parsers: status line, header lines, chunk sizes, Location
// values and the choice among several challenges, over arbitrary lines.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transfer/http.h"

// Splits the input into lines and runs each through the status, chunk size, length and header
// parsers. A line accepted as a header also has its value applied as a Location to a small target
// and saved as a challenge. The choice among challenges runs once, after all lines.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(pos, nl - pos).c_str()); // up to a NUL, as read
        pos = nl + 1;
    }
    std::vector<char*> challenges;
    for (std::string& l : lines) {
        http_status_of(l.c_str());
        http_parse_chunk_size(l.c_str());
        http_parse_length(l.c_str());
        // The header parser takes a writable buffer, so it works on a copy.
        std::string copy = l;
        char *name, *value;
        if (http_parse_header(copy.data(), &name, &value) == 1) {
            http_target t {};
            // Heap strings, because the fields are passed to free() after the call; user starts
            // null, which free() accepts.
            t.host = strdup("h");
            t.name = strdup("h");
            t.path = strdup("/");
            http_apply_location(&t, value);
            free(t.host);
            free(t.name);
            free(t.path);
            free(t.user);
            // Duplicated because copy ends with this iteration, while the list is used after the
            // loop.
            challenges.push_back(strdup(value));
        }
    }
    http_pick_challenge(challenges.data(), static_cast<int>(challenges.size()));
    for (char* c : challenges)
        free(c);
    return 0;
}
