// libFuzzer target for linetool's command line: the input is split into
// arguments at NUL bytes; the first byte chooses how the driver behaves.
// Checks what must hold for any command line: the driver gets at most one
// full buffer prefixed with "linetool ", the shell only fixed command texts,
// and the status is one of the tool's own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "linetool.h"

namespace {

int g_driver_mode;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

int fake_driver_write(const char* text, std::size_t len)
{
    check(len <= 8 + linetool::kCmdBufSize - 1);
    check(len > 9 && std::memcmp(text, "linetool ", 9) == 0);
    check(std::strlen(text) == len);
    return g_driver_mode == 1 ? -1 : g_driver_mode == 2 ? -2 : 0;
}

void fake_shell(const char* cmdline)
{
    std::string_view c = cmdline;
    if (c == "cat /tmp/linetool_result.txt" || c == "cat /tmp/linetool_result_delt.txt" ||
        c == "wan ghs set annex b")
        return;
    // wan ghs set std manual with five flags, at least one set
    constexpr std::string_view head = "wan ghs set std manual";
    check(c.size() == head.size() + 10 && c.substr(0, head.size()) == head);
    bool any = false;
    for (std::size_t i = head.size(); i < c.size(); i += 2) {
        check(c[i] == ' ' && (c[i + 1] == '0' || c[i + 1] == '1'));
        any |= c[i + 1] == '1';
    }
    check(any);
}

void fake_out(int fd, const char*, std::size_t)
{
    check(fd == 1 || fd == 2);
}
void fake_remove(const char* path)
{
    check(std::string_view(path) == linetool::kDeltResultFile);
}

constexpr linetool::Platform kFake {fake_driver_write, fake_shell, fake_out, fake_remove};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    g_driver_mode = data[0] % 3;
    static char text[4097];
    static char* argv[400];
    std::memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    int argc = 0;
    argv[argc++] = const_cast<char*>("linetool");
    for (std::size_t i = 0; i < size - 1 && argc < 399;) {
        argv[argc++] = text + i;
        i += std::strlen(text + i) + 1;
    }
    argv[argc] = nullptr;
    int st = linetool::run(argc, argv, kFake);
    check(st == 0 || st == 1 || (st >= 102 && st <= 105));
    return 0;
}
