#!/usr/bin/python3
"""mount against util-linux mount, in one run, in a user and mount namespace
of its own (nothing reaches the machine's mounts):

- wall time of `mount -a` over an fstab of N tmpfs entries (target: at most
  util-linux's time: there is no libmount layer);
- wall time of listing M mounts (target: below 20 ms for 5,000).

Usage: bench/sysctl.py [OMNIBIN] [--entries N] [--mounts M] [--rounds R]
(OMNIBIN defaults to $OMNIBIN, then build/release/omnibin/omnibin).
Needs root and util-linux.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))

from obharness import ns_cmd  # noqa: E402


def timed(cmd, rounds, between=None):
    times = []
    for _ in range(rounds):
        if between:
            between()
        t = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def inside(ob, scratch, entries, mounts, rounds):
    subprocess.run(["mount", "-t", "tmpfs", "bench", scratch], check=True)
    fstab = os.path.join(scratch, "fstab")
    with open(fstab, "w") as f:
        for i in range(entries):
            os.mkdir(os.path.join(scratch, f"a{i}"))
            f.write(f"b{i} {scratch}/a{i} tmpfs size=64k 0 0\n")
    subprocess.run(["mount", "--bind", fstab, "/etc/fstab"], check=True)

    def clear():
        for i in range(entries):
            subprocess.run(["umount", "-q", f"{scratch}/a{i}"], stderr=subprocess.DEVNULL)

    ours = timed([ob, "mount", "-a"], rounds, clear)
    theirs = timed(["mount", "-a", "-t", "tmpfs"], rounds, clear)
    clear()
    print(f"mount -a, {entries} tmpfs entries: omnibin {ours * 1000:.1f} ms, "
          f"util-linux {theirs * 1000:.1f} ms, ratio {ours / theirs:.2f}")

    lst = os.path.join(scratch, "l")
    os.mkdir(lst)
    for i in range(mounts):
        os.mkdir(f"{lst}/{i}")
    subprocess.run(["bash", "-c", f"for i in $(seq 0 {mounts - 1}); do mount -t tmpfs l$i {lst}/$i; done"],
                   check=True)
    ours = timed([ob, "mount"], rounds)
    theirs = timed(["mount"], rounds)
    kernel = timed(["cat", "/proc/mounts"], rounds)
    print(f"listing {mounts} mounts: omnibin {ours * 1000:.1f} ms, util-linux {theirs * 1000:.1f} ms, "
          f"ratio {ours / theirs:.2f} (cat /proc/mounts: {kernel * 1000:.1f} ms)")
    print(f"omnibin size: {os.path.getsize(ob)} bytes")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("omnibin", nargs="?",
                    default=os.environ.get("OMNIBIN", os.path.join(ROOT, "build/release/omnibin/omnibin")))
    ap.add_argument("--entries", type=int, default=500)
    ap.add_argument("--mounts", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--inside", help=argparse.SUPPRESS)
    a = ap.parse_args()
    ob = os.path.abspath(a.omnibin)
    if a.inside:
        inside(ob, a.inside, a.entries, a.mounts, a.rounds)
        return
    # the scratch folder is a mount point inside the namespace only
    scratch = tempfile.mkdtemp(prefix="ob-bench-sysctl-")
    cmd = ns_cmd([sys.executable, os.path.abspath(__file__), ob, "--inside", scratch, "--entries",
                  str(a.entries), "--mounts", str(a.mounts), "--rounds", str(a.rounds)],
                 user=True, pid=True, mount=True)
    rc = subprocess.run(cmd).returncode
    os.rmdir(scratch)
    sys.exit(rc)


main()
