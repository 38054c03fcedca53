#!/usr/bin/python3
"""Name lookup cost: the DNS client (ZPL_GPL_Gethostbyname) against the C
library's getaddrinfo, both asking the same dnsmasq for the same name, many
lookups, in one run.  Everything runs in private network and mount
namespaces made here (loopback only; /etc/hosts and /etc/resolv.conf pinned
for the run), so no query leaves the machine.

    bench/dns.py [BUILD_DIR] [LOOKUPS]

BUILD_DIR defaults to build/release (its omnibin/libomnibin_core.a is linked
into bench/dns_lookup.cpp); LOOKUPS to 2000 per round.  Target: the client's
time per lookup is at most 1.1 times getaddrinfo's.  Exit 1 when it is not.
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
from obharness import ns_run  # noqa: E402

SCRIPT = r"""
set -eu
T=$1; shift
ip link set lo up
mount -t tmpfs obbench "$T/ns"
printf '127.0.0.1 localhost\n' > "$T/ns/hosts"
echo 'nameserver 127.0.0.1' > "$T/ns/resolv.conf"
mount --bind "$T/ns/hosts" /etc/hosts
mount --bind "$T/ns/resolv.conf" /etc/resolv.conf
printf '198.51.100.10 bench.test\n' > "$T/ns/dnshosts"
dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --pid-file="$T/ns/pid" \
    --no-resolv --no-hosts --addn-hosts="$T/ns/dnshosts" \
    --listen-address=127.0.0.1 --listen-address=::1 --bind-interfaces &
for _ in $(seq 200); do
    ss -Hlun | grep -q "127.0.0.1:53 " && break
    sleep 0.05
done
"$@"
"""


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build", "release"))
    lookups = sys.argv[2] if len(sys.argv) > 2 else "2000"
    core = os.path.join(build, "omnibin", "libomnibin_core.a")
    if not os.path.exists(core):
        print(f"{core} not found (build first)", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as work:
        exe = os.path.join(work, "dns_lookup")
        subprocess.run(["g++", "-std=c++20", "-O2", "-I", os.path.join(TOP, "omnibin", "lib"),
                        "-I", os.path.join(TOP, "omnibin"), os.path.join(HERE, "dns_lookup.cpp"),
                        core, "-lbz2", "-o", exe], check=True)
        os.mkdir(os.path.join(work, "ns"))
        r = ns_run(["bash", "-c", SCRIPT, "bench", work, exe, "bench.test", lookups],
                   net=True, timeout=600)
        sys.stdout.write(r.stdout.decode())
        sys.stderr.write(r.stderr.decode())
        if r.returncode != 0:
            return 1
        ratio = float(re.search(r"^ratio (\S+)", r.stdout.decode(), re.M).group(1))
        print("target: ratio <= 1.10:", "met" if ratio <= 1.10 else "NOT met")
        return 0 if ratio <= 1.10 else 1


if __name__ == "__main__":
    sys.exit(main())
