/* Preloaded into vconfig by the tests: a stand-in of the gateway's VLAN
 * layer, which this kernel lacks.  SIOCSIFVLAN never reaches the kernel: the
 * request is logged to $VLAN_SHIM_LOG as one line (byte order of this build,
 * command, device, value, QoS, then all 56 bytes in hex) and the call
 * succeeds, or fails with the errno number in $VLAN_SHIM_ERRNO.  Every other
 * ioctl goes on to the C library.  A "loaded" line proves the shim is in. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {

static void log_text(const char* text)
{
    const char* path = getenv("VLAN_SHIM_LOG");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    if (write(fd, text, strlen(text)) < 0)
        errno = 0;
    close(fd);
}

__attribute__((constructor)) static void loaded()
{
    log_text("loaded\n");
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request != SIOCSIFVLAN) {
        using real_t = int (*)(int, unsigned long, ...);
        static real_t real = (real_t)dlsym(RTLD_NEXT, "ioctl");
        return real(fd, request, arg);
    }
    const vlan_ioctl_args* a = (const vlan_ioctl_args*)arg;
    const unsigned one = 1;
    char line[512];
    int n =
        snprintf(line, sizeof line, "%s %d %.24s %u %d ", *(const unsigned char*)&one ? "le" : "be",
            a->cmd, a->device1, a->u.skb_priority, a->vlan_qos);
    for (size_t i = 0; i < sizeof *a; i++)
        n += snprintf(line + n, sizeof line - (size_t)n, "%02x", ((const unsigned char*)a)[i]);
    snprintf(line + n, sizeof line - (size_t)n, "\n");
    log_text(line);
    const char* e = getenv("VLAN_SHIM_ERRNO");
    if (e && *e) {
        errno = atoi(e);
        return -1;
    }
    return 0;
}
}
