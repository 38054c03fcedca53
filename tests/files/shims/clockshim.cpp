/* Preloaded into date by the tests: the calls that set the clock are logged
 * to $CLOCKSHIM_LOG and never reach the kernel.  With $CLOCKSHIM_FAIL set
 * they fail with EPERM.  A "loaded" line proves the shim is in place. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

extern "C" {

static void log_line(const char* what, long long sec, long nsec)
{
    const char* path = getenv("CLOCKSHIM_LOG");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    char buf[96];
    int n = snprintf(buf, sizeof buf, "%s %lld %ld\n", what, sec, nsec);
    if (write(fd, buf, (size_t)n) < 0)
        n = 0;
    close(fd);
}

static int verdict()
{
    const char* f = getenv("CLOCKSHIM_FAIL");
    if (f && *f) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

__attribute__((constructor)) static void loaded()
{
    log_line("loaded", 0, 0);
}

int clock_settime(clockid_t id, const struct timespec* ts)
{
    log_line(id == CLOCK_REALTIME ? "clock_settime" : "clock_settime-other", (long long)ts->tv_sec,
        (long)ts->tv_nsec);
    return verdict();
}

int settimeofday(const struct timeval* tv, const struct timezone* tz)
{
    (void)tz;
    log_line("settimeofday", tv ? (long long)tv->tv_sec : -1, tv ? (long)tv->tv_usec * 1000 : 0);
    return verdict();
}

int stime(const time_t* t);
int stime(const time_t* t)
{
    log_line("stime", (long long)*t, 0);
    return verdict();
}

} // extern "C"
