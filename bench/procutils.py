#!/usr/bin/python3
"""Process tools against procps, in one run, in a pid namespace of 2,000
sleeping processes:

- wall time of `omnibin ps` against procps `ps -e` (target: at most 0.5);
- processor time (user + system) per refresh of `omnibin top -b` against
  procps `top -b` (target: below 1.0), from runs of 1 and 1+N screens with
  no delay, so start-up cancels out.

Usage: bench/procutils.py [OMNIBIN] [--procs N] [--rounds R]
(OMNIBIN defaults to $OMNIBIN, then build/release/omnibin/omnibin).
Needs root (a pid namespace) and procps.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))

from obharness import PYTHON, ns_cmd  # noqa: E402


def wall(cmd, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def cpu(cmd):
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    if status != 0:
        raise RuntimeError(f"{cmd} failed: {status}")
    return ru.ru_utime + ru.ru_stime


def per_refresh(make, screens, rounds):
    """Processor time of one refresh: (1+screens screens - 1 screen) / screens."""
    samples = []
    for _ in range(rounds):
        samples.append((cpu(make(1 + screens)) - cpu(make(1))) / screens)
    return statistics.median(samples)


def inner(args):
    sleepers = [subprocess.Popen(["sleep", "1000"]) for _ in range(args.procs)]
    time.sleep(0.5)
    count = sum(1 for e in os.listdir("/proc") if e.isdigit())
    ob = args.omnibin
    # warm the caches of both
    wall([ob, "ps"], 2)
    wall(["ps", "-e"], 2)
    ours = wall([ob, "ps"], args.rounds)
    theirs = wall(["ps", "-e"], args.rounds)
    print(f"processes in the namespace: {count}")
    print(f"ps:  omnibin {ours * 1000:8.2f} ms   procps ps -e {theirs * 1000:8.2f} ms   "
          f"ratio {ours / theirs:.3f} (target <= 0.5)")
    screens = 10
    ours = per_refresh(lambda n: [ob, "top", "-b", "-d", "0", "-n", str(n)], screens, args.rounds // 3 or 1)
    theirs = per_refresh(lambda n: ["top", "-b", "-d", "0", "-n", str(n)], screens, args.rounds // 3 or 1)
    print(f"top: omnibin {ours * 1000:8.2f} ms   procps top -b {theirs * 1000:8.2f} ms   "
          f"processor time per refresh, ratio {ours / theirs:.3f} (target < 1.0)")
    screen = per_refresh(lambda n: [ob, "top", "-d", "0", "-n", str(n)], screens, args.rounds // 3 or 1)
    print(f"     omnibin top without -b (a screen of 20 rows) {screen * 1000:8.2f} ms per refresh, "
          f"ratio {screen / theirs:.3f}")
    for s in sleepers:
        s.kill()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("omnibin", nargs="?",
                    default=os.environ.get("OMNIBIN", os.path.join(ROOT, "build/release/omnibin/omnibin")))
    ap.add_argument("--procs", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.omnibin = os.path.abspath(args.omnibin)
    if args.inner:
        return inner(args)
    # everything, the sleepers included, lives and ends in a namespace of its own
    cmd = [PYTHON, os.path.abspath(__file__), args.omnibin, "--procs", str(args.procs),
           "--rounds", str(args.rounds), "--inner"]
    return subprocess.run(ns_cmd(cmd), timeout=900).returncode


if __name__ == "__main__":
    sys.exit(main())
