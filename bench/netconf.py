#!/usr/bin/python3
"""Network configuration displays against net-tools, in one run, in a network
namespace made for it:

- `omnibin route -n` over 10,000 routes against net-tools `route -n`;
- `omnibin netstat -an` over 10,000 sockets (TCP listeners, UDP sockets and
  unix sockets) against net-tools `netstat -an`.

Target: at most 0.5 times net-tools' wall time.  Prints the medians, their
ratio and the size of the network configuration code, and, as the floor of
any program that reads the socket tables, the time GNU cat takes to read
them (the kernel writes each table anew for every read).

Usage: bench/netconf.py [OMNIBIN] [--routes N] [--sockets N] [--rounds R]
(OMNIBIN defaults to $OMNIBIN, then build/release/omnibin/omnibin).
Needs root (namespaces) and net-tools.
"""
import argparse
import glob
import os
import resource
import socket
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


def inner(args):
    subprocess.run("ip link set lo up; ip link add a0 type veth peer name a1; "
                   "ip addr add 198.51.100.1/24 dev a0; ip link set a0 up; ip link set a1 up",
                   shell=True, check=True)
    batch = "".join(f"route add 10.{i // 256}.{i % 256}.0/24 via 198.51.100.2\n"
                    for i in range(args.routes))
    subprocess.run(["ip", "-batch", "-"], input=batch.encode(), check=True)

    resource.setrlimit(resource.RLIMIT_NOFILE, (args.sockets + 200, args.sockets + 200))
    keep = []
    for i in range(args.sockets):
        kind = i % 3
        if kind == 0:
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen()
        elif kind == 1:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
        else:
            s = socket.socket(socket.AF_UNIX)
            s.bind(f"\0ncbench{i}")
            s.listen()
        keep.append(s)

    ob = args.omnibin
    rows = []
    for name, ours, theirs in (("route -n", [ob, "route", "-n"], ["route", "-n"]),
                               ("netstat -an", [ob, "netstat", "-an"], ["netstat", "-an"])):
        wall(ours, 2)
        wall(theirs, 2)
        a = wall(ours, args.rounds)
        b = wall(theirs, args.rounds)
        rows.append((name, a, b))
    # the floor of any reader of the socket tables: the kernel writing them
    tables = [f"/proc/net/{t}" for t in ("tcp", "tcp6", "udp", "udp6", "raw", "raw6", "unix")]
    wall(["cat"] + tables, 2)
    floor = wall(["cat"] + tables, args.rounds)
    print(f"{'command':<14} {'omnibin':>10} {'net-tools':>10} {'ratio':>7}")
    for name, a, b in rows:
        print(f"{name:<14} {a * 1000:8.1f}ms {b * 1000:8.1f}ms {a / b:7.2f}")
    netstat_theirs = rows[1][2]
    print(f"GNU cat of the seven socket tables: {floor * 1000:.1f}ms, "
          f"{floor / netstat_theirs:.2f} of net-tools netstat's time")
    ok = all(a / b <= 0.5 for _, a, b in rows)
    print("target (ratio <= 0.5):", "met" if ok else "NOT met")
    return 0 if ok else 1


def text_size(build):
    objs = glob.glob(os.path.join(build, "omnibin", "CMakeFiles", "omnibin_core.dir", "netconf",
                                  "*.o"))
    if not objs:
        return None
    out = subprocess.run(["size", "-t"] + objs, capture_output=True, text=True).stdout
    return int(out.strip().splitlines()[-1].split()[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("omnibin", nargs="?",
                    default=os.environ.get("OMNIBIN",
                                           os.path.join(ROOT, "build/release/omnibin/omnibin")))
    ap.add_argument("--routes", type=int, default=10000)
    ap.add_argument("--sockets", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--inner", action="store_true")
    args = ap.parse_args()
    if args.inner:
        return inner(args)
    size = text_size(os.path.dirname(os.path.dirname(os.path.abspath(args.omnibin))))
    if size:
        print(f"netconf code (.text of the objects, -Os): {size} bytes")
    cmd = ns_cmd([PYTHON, os.path.abspath(__file__), "--inner", os.path.abspath(args.omnibin),
                  "--routes", str(args.routes), "--sockets", str(args.sockets),
                  "--rounds", str(args.rounds)], pid=False, mount=True, net=True)
    return subprocess.run(cmd, timeout=600).returncode


if __name__ == "__main__":
    sys.exit(main())
