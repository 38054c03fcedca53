// libFuzzer target for sed's script compiler and executor.
// Input: one control byte (bit 0: extended patterns, bit 1: -n), the script,
// a NUL byte, then the text to edit.  Scripts never touch files here (w and r
// go nowhere), and a step and size budget stops endless or growing scripts;
// a failure exit comes back through the die hook and everything is released.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fileutils/sed.h"
#include "ob_messages.h"

namespace {

jmp_buf back;

void on_die(int)
{
    longjmp(back, 1);
}

// The C library's regcomp grows exponentially with stacked repeats ("x?+++")
// and nested counted repeats; such patterns test it, not sed.
bool too_costly(const char* s)
{
    int counted = 0, repeats = 0, run = 0;
    for (const char* p = s; *p; p++) {
        if (*p == '*' || *p == '+' || *p == '?' || *p == '{') {
            repeats++;
            if (++run > 2)
                return true;
        } else if (*p != '\\') {
            run = 0;
        }
        if (*p == '{' && ((p[1] >= '0' && p[1] <= '9') || p[1] == ',')) {
            counted++;
            int digits = 0;
            for (const char* q = p + 1; (*q >= '0' && *q <= '9') || *q == ','; q++) {
                digits = *q == ',' ? 0 : digits + 1;
                if (digits > 2)
                    return true;
            }
        }
    }
    return counted > 2 || repeats > 12;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int null_fd = open("/dev/null", O_WRONLY);
    static int in_fd = memfd_create("sed-input", 0);
    if (size < 1 || size > 8192 || null_fd < 0 || in_fd < 0)
        return 0;
    const unsigned ctl = data[0];
    data++;
    size--;
    const auto* sep = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t slen = sep ? static_cast<size_t>(sep - data) : size;
    if (slen > 1024)
        return 0;
    char* script = static_cast<char*>(malloc(slen + 1));
    memcpy(script, data, slen);
    script[slen] = '\0';
    if (too_costly(script)) {
        free(script);
        return 0;
    }
    const uint8_t* text = sep ? sep + 1 : data + size;
    size_t tlen = static_cast<size_t>(data + size - text);
    if (ftruncate(in_fd, 0) != 0 || pwrite(in_fd, text, tlen, 0) != static_cast<ssize_t>(tlen) ||
        lseek(in_fd, 0, SEEK_SET) != 0) {
        free(script);
        return 0;
    }

    ob_die_hook = on_die;
    if (setjmp(back) == 0) {
        sed_init((ctl & 1) ? REG_EXTENDED : 0);
        sed_state& G = *sed_G;
        G.no_files = true;
        G.step_limit = 20000;
        G.size_limit = 1 << 20;
        G.quiet = (ctl & 2) ? 1 : 0;
        G.stdout_stream.fd = null_fd;
        sed_add_script_text(script);
        sed_finish_script();
        sed_reader_start_fd(in_fd);
        sed_run();
        sed_close_outputs();
    }
    ob_die_hook = nullptr;
    sed_free_all();
    free(script);
    return 0;
}
