// Lookup cost of the system's DNS client against the C library's getaddrinfo,
// both asking the same server for the same name in one run.
//   dns_lookup NAME LOOKUPS
// Prints the mean microseconds per lookup of each (best of 5 rounds) and
// their ratio; exits 1 when a lookup fails.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netdb.h>
#include <sys/socket.h>

#include "diag/dns.h"

namespace {

double now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

bool by_getaddrinfo(const char* name)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return false;
    freeaddrinfo(res);
    return true;
}

bool by_own_client(const char* name)
{
    return ZPL_GPL_Gethostbyname(name, AF_INET, nullptr) != nullptr;
}

double best_round(bool (*lookup)(const char*), const char* name, int n)
{
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        double t0 = now_us();
        for (int i = 0; i < n; i++) {
            if (!lookup(name)) {
                fprintf(stderr, "lookup of %s failed\n", name);
                exit(1);
            }
        }
        double per = (now_us() - t0) / n;
        if (per < best)
            best = per;
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const char* name = argv[1];
    int n = atoi(argv[2]);
    // Warm-up: the server's cache, the C library's configuration.
    best_round(by_getaddrinfo, name, 50);
    best_round(by_own_client, name, 50);
    double libc = best_round(by_getaddrinfo, name, n);
    double own = best_round(by_own_client, name, n);
    printf("getaddrinfo          %8.1f us per lookup\n", libc);
    printf("ZPL_GPL_Gethostbyname %7.1f us per lookup\n", own);
    printf("ratio %.3f\n", own / libc);
    return 0;
}
