#!/usr/bin/env python3
"""Shell benchmark: our sh against bash --posix and mksh in the same run.

  bench/shell.py [OMNIBIN]     (default build/release/omnibin/omnibin)

Measures a 200,000-round loop of builtins only (arithmetic, case, parameter
forms, let, :; no test, which is an applet here), 2,000 runs of /bin/true,
500 starts of `sh -c :`, the resident memory of `sh -c :` and of an idle
interactive shell, and the stripped size of omnibin.  Prints each time and
the ratio to bash (targets: 0.33, 0.9, 0.5; idle RSS at most 1.5 MiB).
"""
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OMNIBIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(ROOT, "build/release/omnibin/omnibin"))

LOOP = ('i=0; while :; do i=$((i+1)); case $i in 200000) break;; *0) x=${i%0};; '
        '*) x=${#i};; esac; let "y = i * 2"; :; done')
TRUE = 'i=0; for i in $(seq 2000); do /bin/true; done'


def best(cmd, runs=3, env=None):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return min(times)


def starts(argv, n=500):
    """Time of N starts of `sh -c :`: hyperfine's mean without a shell in
    between when it is installed, else a plain loop of fork and exec."""
    if shutil.which("hyperfine"):
        import json
        out = os.path.join(tempfile.mkdtemp(), "h.json")
        cmd = " ".join(argv + ["-c", ":"])
        subprocess.run(["hyperfine", "-N", "-w", "20", "-r", str(n), "--export-json", out, cmd],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            return json.load(f)["results"][0]["mean"] * n
    t = time.perf_counter()
    for _ in range(n):
        pid = os.fork()
        if pid == 0:
            os.execv(argv[0], argv + ["-c", ":"])
        os.waitpid(pid, 0)
    return time.perf_counter() - t


def max_rss_kib(argv):
    """Peak resident memory of `sh -c :`, from time(1), or 0 without it."""
    if not os.path.exists("/usr/bin/time"):
        return 0
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv + ["-c", ":"], check=True,
                       capture_output=True, text=True)
    return int(r.stderr.split()[-1])


def idle_rss_kib(argv):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["PS1"] = "$ "
        os.execv(argv[0], argv + ["-i"])
    time.sleep(0.5)
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    os.write(fd, b"exit\n")
    os.waitpid(pid, 0)
    os.close(fd)
    return rss


def main():
    tmp = tempfile.mkdtemp()
    ours = os.path.join(tmp, "sh")
    os.symlink(OMNIBIN, ours)
    shells = {"ours": [ours], "bash": ["/usr/bin/bash", "--posix"]}
    if shutil.which("mksh"):
        shells["mksh"] = [shutil.which("mksh")]
    res = {}
    for name, argv in shells.items():
        res[name] = {
            "loop": best(argv + ["-c", LOOP]),
            "true": best(argv + ["-c", TRUE]),
            "start": starts(argv),
            "rss": max_rss_kib(argv),
            "idle": idle_rss_kib(argv),
        }
    b = res["bash"]
    print("%-6s %10s %10s %12s %10s %10s" % ("shell", "loop(s)", "true(s)", "500 -c :(s)",
                                             "rss(KiB)", "idle(KiB)"))
    for name, r in res.items():
        print("%-6s %10.3f %10.3f %12.3f %10d %10d" % (name, r["loop"], r["true"], r["start"],
                                                       r["rss"], r["idle"]))
    o = res["ours"]
    print("ratio to bash: loop %.2f (target 0.33), /bin/true %.2f (0.9), sh -c : %.2f (0.5)"
          % (o["loop"] / b["loop"], o["true"] / b["true"], o["start"] / b["start"]))
    print("idle interactive RSS %.2f MiB (target 1.5)" % (o["idle"] / 1024.0))
    stripped = os.path.join(tmp, "omnibin.stripped")
    if shutil.which("strip"):
        shutil.copy(OMNIBIN, stripped)
        subprocess.run(["strip", stripped], check=True)
        print("stripped omnibin: %d bytes" % os.path.getsize(stripped))
    shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
