#!/usr/bin/python3
"""ping and traceroute against their Debian peers, in one run, over the
namespace chain of tests/diag (client, two forwarding routers, server; made
here, so no packet leaves the machine).

    bench/diag.py [BUILD_DIR] [ROUNDS]

- `ping -c 10` to the neighbouring router against iputils `ping -n -c 10`:
  processor time (user + system) and peak resident memory.  Target: both at
  most iputils'.
- `traceroute -n` over the three hops against Debian's `traceroute -n` with
  the same probes and waits (-q 3 -w 5, one probe at a time: -N 1), ROUNDS
  runs each, alternating (default 50): median wall time and peak resident
  memory.  Target: both at most the peer's.
Exit 1 when a target is missed.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
from obharness import PYTHON, ns_run  # noqa: E402

# measure ROUNDS CMD... -- CMD...: runs both commands ROUNDS times, alternating,
# and prints for each the median wall time, the mean processor time and the
# peak resident memory as JSON.  A small C program, so the memory measured is the command's.
MEASURE_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
static int cmp(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}
int main(int argc, char** argv)
{
    int rounds = atoi(argv[1]), cut = 2;
    while (cut < argc && strcmp(argv[cut], "--"))
        cut++;
    argv[cut] = NULL;
    char** cmd[2] = { argv + 2, argv + cut + 1 };
    double* wall[2] = { calloc(rounds, sizeof(double)), calloc(rounds, sizeof(double)) };
    double* cpu[2] = { calloc(rounds, sizeof(double)), calloc(rounds, sizeof(double)) };
    long rss[2] = { 0 };
    for (int r = 0; r < rounds; r++)
        for (int k = 0; k < 2; k++) {
            int i = (r & 1) ? 1 - k : k; /* who goes first alternates too */
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            pid_t pid = fork();
            if (pid == 0) {
                int fd = open("/dev/null", O_WRONLY);
                dup2(fd, 1);
                dup2(fd, 2);
                execvp(cmd[i][0], cmd[i]);
                _exit(127);
            }
            int st;
            struct rusage ru;
            wait4(pid, &st, 0, &ru);
            clock_gettime(CLOCK_MONOTONIC, &b);
            if (!WIFEXITED(st) || WEXITSTATUS(st)) {
                fprintf(stderr, "%s failed\n", cmd[i][0]);
                return 1;
            }
            wall[i][r] = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
            cpu[i][r] = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                ru.ru_stime.tv_usec / 1e6;
            if (ru.ru_maxrss > rss[i])
                rss[i] = ru.ru_maxrss;
        }
    printf("[");
    for (int i = 0; i < 2; i++) {
        qsort(wall[i], rounds, sizeof(double), cmp);
        qsort(cpu[i], rounds, sizeof(double), cmp);
        double c = 0;
        for (int r = 0; r < rounds; r++)
            c += cpu[i][r];
        printf("%s{\"wall\": %.6f, \"cpu\": %.6f, \"rss_kb\": %ld}", i ? ", " : "",
            wall[i][rounds / 2], c / rounds, rss[i]);
    }
    printf("]\n");
    return 0;
}
"""

BODY = r"""
M() { "$MEASURE" "$@"; }
ping -c 1 -q 203.0.113.2 > /dev/null
echo "ping $(M 2 $OB ping -c 10 198.51.100.2 -- ping -n -c 10 198.51.100.2)"
echo "tr $(M $ROUNDS $OB traceroute -n -q 3 -w 5 203.0.113.2 -- \
    traceroute.db -n -q 3 -w 5 -N 1 203.0.113.2)"
"""


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build", "release"))
    rounds = sys.argv[2] if len(sys.argv) > 2 else "50"
    omnibin = os.path.join(build, "omnibin", "omnibin")
    if not os.path.exists(omnibin):
        print(f"{omnibin} not found (build first)", file=sys.stderr)
        return 2
    chain = os.path.join(TOP, "tests", "diag", "chain.sh")
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "ns"))
        measure = os.path.join(work, "measure")
        with open(measure + ".c", "w") as f:
            f.write(MEASURE_C)
        subprocess.run(["cc", "-O2", "-o", measure, measure + ".c"], check=True)
        script = (f"OB={omnibin}\nPY={PYTHON}\nROUNDS={rounds}\nMEASURE={measure}\n"
                  f"source {chain} {work}/ns\n" + BODY)
        r = ns_run(["bash", "-c", script, "bench"], net=True, timeout=900)
    out = r.stdout.decode()
    if r.returncode != 0:
        print(out, r.stderr.decode(), file=sys.stderr)
        return 2
    fig = {}
    for ln in out.splitlines():
        if " [" in ln:
            name, text = ln.split(" ", 1)
            fig[name], fig[name + "_peer"] = json.loads(text)
    ok = True

    def ratio(what, ours, peer, key, unit):
        nonlocal ok
        q = fig[ours][key] / fig[peer][key] if fig[peer][key] else float("inf")
        print(f"{what}: {fig[ours][key]:.4g} {unit} against {fig[peer][key]:.4g} {unit}"
              f" -> {q:.2f}")
        ok = ok and q <= 1.0

    ratio("ping -c 10, processor time", "ping", "ping_peer", "cpu", "s")
    ratio("ping -c 10, peak resident memory", "ping", "ping_peer", "rss_kb", "KiB")
    ratio("traceroute -n, wall time per run", "tr", "tr_peer", "wall", "s")
    ratio("traceroute -n, peak resident memory", "tr", "tr_peer", "rss_kb", "KiB")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
