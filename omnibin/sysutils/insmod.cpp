// insmod: load one kernel module image, exactly as named, with its parameters.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_messages.h"
#include "ob_xfuncs.h"

OB_USAGE("insmod",
    "MODULE [symbol=value]...\n"
    "\n"
    "Load the specified kernel modules into the kernel")

namespace {

// The kernel's answers that mean something particular for a module image.
struct ErrnoText {
    int err;
    const char* text;
};
constexpr ErrnoText insmod_errors[] = {
    {ENOENT, "unknown symbol in module"},
    {ESRCH, "module has wrong symbol version"},
    {ENOEXEC, "invalid module format"},
    {EINVAL, "invalid parameters"},
};

const char* moderror(int err)
{
    for (const ErrnoText& e : insmod_errors)
        if (e.err == err)
            return e.text;
    return strerror(err);
}

// The parameter text: every argument followed by one blank, in double quotes
// when it holds a blank; the final blank stays.  Empty without arguments.
char* insmod_parameters(char** args)
{
    size_t len = 1;
    for (char** a = args; *a; a++)
        len += strlen(*a) + 3;
    char* text = (char*)xmalloc(len);
    char* p = text;
    for (char** a = args; *a; a++) {
        bool quote = strchr(*a, ' ') != nullptr;
        if (quote)
            *p++ = '"';
        size_t n = strlen(*a);
        memcpy(p, *a, n);
        p += n;
        if (quote)
            *p++ = '"';
        *p++ = ' ';
    }
    *p = '\0';
    return text;
}

} // namespace

int insmod_main(int argc, char** argv)
{
    if (argc < 2)
        ob_show_usage();
    const char* file = argv[1];
    char* params = insmod_parameters(argv + 2);
    // no size limit: the image is taken whole
    size_t len = (size_t)-1;
    char* image = xmalloc_open_read_close(file, &len);
    if (syscall(SYS_init_module, image, (unsigned long)len, params) != 0)
        ob_error_msg_and_die("cannot insert '%s': %s", file, moderror(errno));
    free(image);
    free(params);
    return 0;
}
