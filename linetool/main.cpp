// linetool entry: the real driver file, shell and output.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "linetool.h"

namespace {

int driver_write(const char* text, std::size_t len)
{
    int fd;
    do
        fd = open(linetool::kDriverFile, O_WRONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    // The driver takes a command in one write; a short write lost part of it.
    ssize_t n;
    do
        n = write(fd, text, len);
    while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(len) ? 0 : -2;
}

void shell(const char* cmdline)
{
    // Nothing is buffered on our side: output goes out with write(2).
    (void)std::system(cmdline);
}

void out(int fd, const char* text, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

void remove_file(const char* path)
{
    (void)unlink(path);
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr linetool::Platform pf {driver_write, shell, out, remove_file};
    return linetool::run(argc, argv, pf);
}
