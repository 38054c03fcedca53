#!/usr/bin/python3
"""Benchmark of the file utilities against GNU coreutils, in one run, on a
tmpfs inside a private mount namespace.

    bench/fileutils.py [OMNIBIN]      (default: build/release/omnibin/omnibin)

Measures cat and cp of a 1 GiB file (throughput), cp -a of a 10,000-file
tree, rm -rf of it and ls -l of a 10,000-entry directory (time), and the
peak memory of each run; prints our figure over GNU's for each.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
from obharness import ns_cmd  # noqa: E402

REPEAT = 9
GIB = 1 << 30
FILES = 10000


# Peak memory comes from the kernel's count for the tool's process; it is
# started from this small static launcher, so that the count does not start
# at the size of the Python interpreter that forked it.
SPAWN_C = r"""
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv)
{
    (void)argc;
    pid_t p = fork();
    if (p == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int st;
    struct rusage ru;
    wait4(p, &st, 0, &ru);
    fprintf(stderr, "maxrss %ld\n", ru.ru_maxrss);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}
"""
SPAWN = None


def run_once(cmd, cwd, setup):
    if setup:
        setup()
    with open(os.devnull, "wb") as null:
        t0 = time.perf_counter()
        p = subprocess.run([SPAWN] + cmd, cwd=cwd, stdout=null, stderr=subprocess.PIPE,
                           env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"}, timeout=600)
        dt = time.perf_counter() - t0
    if p.returncode != 0:
        raise SystemExit(f"{cmd} failed: {p.stderr.decode()}")
    return dt, int(p.stderr.split()[-1])


def measure(cmds, cwd, setup=None):
    """Best wall time and the median peak resident size (KiB) of REPEAT runs
    of each command (the peak moves by a few pages from run to run with the
    address layout).  The commands take turns, so that a change in the load
    of the machine meets both alike."""
    times = [[] for _ in cmds]
    peaks = [[] for _ in cmds]
    for rep in range(REPEAT):
        order = range(len(cmds)) if rep % 2 == 0 else reversed(range(len(cmds)))
        for i in order:
            dt, peak = run_once(cmds[i], cwd, setup)
            times[i].append(dt)
            peaks[i].append(peak)
    return [(min(t), sorted(m)[len(m) // 2]) for t, m in zip(times, peaks)]


def inner(omnibin, root):
    global SPAWN
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8g", "bench", root], check=True)
    SPAWN = os.path.join(root, "spawn")
    subprocess.run(["cc", "-O2", "-static", "-o", SPAWN, "-x", "c", "-"], input=SPAWN_C.encode(),
                   check=True)
    big = os.path.join(root, "big")
    with open(big, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(GIB >> 20):
            f.write(block)
    tree = os.path.join(root, "tree")
    for i in range(100):
        d = os.path.join(tree, f"d{i:03d}")
        os.makedirs(d)
        for j in range(FILES // 100):
            with open(os.path.join(d, f"f{j:03d}"), "wb") as f:
                f.write(b"x" * (i * 37 % 4000))
    flat = os.path.join(root, "flat")
    os.mkdir(flat)
    for i in range(FILES):
        open(os.path.join(flat, f"entry{i:05d}"), "wb").close()

    def rm(path):
        return lambda: subprocess.run(["rm", "-rf", path], check=True)

    def copy_tree():
        rm(os.path.join(root, "victim"))()
        subprocess.run(["cp", "-a", tree, os.path.join(root, "victim")], check=True)

    ob = lambda name, *a: [omnibin, name] + list(a)  # noqa: E731
    gnu = lambda name, *a: [name] + list(a)  # noqa: E731
    rows = [
        # (what, kind, command maker, setup)
        ("cat 1 GiB", "throughput", lambda t: t("cat", big), None),
        ("cp 1 GiB", "throughput", lambda t: t("cp", big, os.path.join(root, "big2")),
         rm(os.path.join(root, "big2"))),
        ("cp -a 10,000 files", "time", lambda t: t("cp", "-a", tree, os.path.join(root, "t2")),
         rm(os.path.join(root, "t2"))),
        ("rm -rf 10,000 files", "time", lambda t: t("rm", "-rf", os.path.join(root, "victim")),
         copy_tree),
        ("ls -l 10,000 entries", "time", lambda t: t("ls", "-l", flat), None),
    ]
    print(f"{'':24} {'GNU s':>8} {'ours s':>8} {'ratio':>7} {'GNU KiB':>8} {'ours KiB':>8}"
          f" {'mem':>5}  target")
    ok = True
    for what, kind, make, setup in rows:
        (g_t, g_m), (o_t, o_m) = measure([make(gnu), make(ob)], root, setup)
        if kind == "throughput":
            ratio, target, good = g_t / o_t, "throughput >= 0.9 x GNU", g_t / o_t >= 0.9
        else:
            ratio, target, good = o_t / g_t, "time <= 1.1 x GNU", o_t / g_t <= 1.1
        good = good and o_m <= g_m
        ok = ok and good
        print(f"{what:24} {g_t:8.3f} {o_t:8.3f} {ratio:7.2f} {g_m:8d} {o_m:8d} {o_m / g_m:5.2f}"
              f"  {target}, memory <= GNU: {'met' if good else 'MISSED'}")
    return 0 if ok else 1


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--inner":
        return inner(sys.argv[2], sys.argv[3])
    omnibin = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                              os.path.join(HERE, "..", "build", "release", "omnibin", "omnibin"))
    if not os.access(omnibin, os.X_OK):
        raise SystemExit(f"no omnibin at {omnibin}: build it or name it")
    root = "/tmp/obbench.%d" % os.getpid()
    os.mkdir(root)
    try:
        cmd = ns_cmd(["/usr/bin/python3", os.path.abspath(__file__), "--inner", omnibin, root])
        return subprocess.run(cmd, timeout=3600).returncode
    finally:
        os.rmdir(root)


if __name__ == "__main__":
    sys.exit(main())
