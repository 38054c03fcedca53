"""Name lookups against real peers, in namespaces the test makes.

Each test makes private network, mount and pid namespaces, brings up their
loopback, lays a private /var and a private directory over the kernel's IPv6
settings (/proc/sys/net/ipv6/conf/all, where the gateway's "enable" switch
lives), starts a DNS server on 127.0.0.1 and ::1 port 53 there (or none), and
runs the unit binary's namespace cases (omnibin/tests/unit/net_ns_test.cpp)
against it.
No query can leave the namespace: its only interfaces are its own.
"""
import os
import re

from obharness import PYTHON, emu, ns_run

HERE = os.path.dirname(os.path.abspath(__file__))

SETUP = r"""
set -eu
T=$1; MODE=$2; shift 2
ip link set lo up
mount -t tmpfs obnet "$T"
mkdir -p "$T/upper" "$T/work" "$T/conf" "$T/etc"
if ! mount -t overlay overlay -o "lowerdir=/var,upperdir=$T/upper,workdir=$T/work" /var 2>/dev/null
then
    mount -t tmpfs obvar /var
fi
mkdir -p /var/dns
: > /var/.ob-net-ns
mount --bind "$T/conf" /proc/sys/net/ipv6/conf/all

wait_for() {  # wait_for TEST-COMMAND: at most 30 s
    for _ in $(seq 600); do
        if eval "$1"; then return 0; fi
        sleep 0.05
    done
    echo "server did not come up" >&2
    exit 1
}

if [ "$MODE" = real ]; then
    printf '127.0.0.1 localhost\n::1 localhost\n192.0.2.1 gw.test\n2001:db8::1 gw6.test\n' \
        > "$T/etc/hosts"
    echo 'nameserver 127.0.0.1' > "$T/etc/resolv.conf"
    mount --bind "$T/etc/hosts" /etc/hosts
    mount --bind "$T/etc/resolv.conf" /etc/resolv.conf
    ip link add br0 type veth peer name br0p
    ip link add br1 type veth peer name br1p
    for l in br0 br0p br1 br1p; do ip link set "$l" up; done
    ip -6 addr add fe80::1/64 dev br0 nodad
    ip -6 addr add fe80::2/64 dev br1 nodad
    printf '%s\n' '198.51.100.10 multi.test' '198.51.100.11 multi.test' \
        '2001:db8::10 multi.test' '2001:db8::20 v6.test' > "$T/dnshosts"
    dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --pid-file="$T/dnsmasq.pid" \
        --no-resolv --no-hosts --addn-hosts="$T/dnshosts" \
        --listen-address=127.0.0.1 --listen-address=::1 --bind-interfaces \
        --cname=alias.test,multi.test --address=/nosuch.test/ \
        --ptr-record=1.0.0.10.in-addr.arpa,gw-ptr.test \
        --ptr-record=0.0.0.10.in-addr.arpa,net10.test \
        --log-queries --log-facility="$T/dns.log" &
    wait_for 'ss -Hlun | grep -q "127.0.0.1:53 " && ss -Hlun | grep -q "\[::1\]:53 "'
elif [ "$MODE" = hostile ]; then
    "$PYTHON" "$HERE/dns_hostile.py" "$T/dns.log" "$T/ready" &
    wait_for '[ -s "$T/ready" ]'
fi

set +e
OB_NET_NS=$MODE OB_DNS_LOG=$T/dns.log "$@" --gtest_filter='Ns*'
rc=$?
if [ $rc -ne 0 ]; then
    echo "---- server log" >&2
    tail -60 "$T/dns.log" >&2
fi
exit $rc
"""


def unit_binary():
    build = os.environ.get("OB_BINARY_DIR", "")
    path = os.path.join(build, "omnibin", "ob_unit")
    if not build or not os.path.exists(path):
        raise RuntimeError("OB_BINARY_DIR does not hold omnibin/ob_unit: run through ctest")
    return path


def run_in_namespace(tmp_path, mode):
    env_script = f'PYTHON={PYTHON}; HERE={HERE}\n' + SETUP
    cmd = ["bash", "-c", env_script, "setup", str(tmp_path), mode] + emu() + [unit_binary()]
    r = ns_run(cmd, net=True, timeout=300)
    out = r.stdout.decode(errors="replace")
    err = r.stderr.decode(errors="replace")
    return r.returncode, out, err


def passed(out):
    m = re.search(r"^\[  PASSED  \] (\d+) tests?\.$", out, re.M)
    return int(m.group(1)) if m else 0


def test_lookups_against_dnsmasq(tmp_path):
    rc, out, err = run_in_namespace(tmp_path, "real")
    assert rc == 0, out[-6000:] + err[-3000:]
    assert passed(out) == 7, out


def test_hostile_replies(tmp_path):
    rc, out, err = run_in_namespace(tmp_path, "hostile")
    assert rc == 0, out[-6000:] + err[-3000:]
    assert passed(out) == 3, out


def test_no_server(tmp_path):
    rc, out, err = run_in_namespace(tmp_path, "none")
    assert rc == 0, out[-6000:] + err[-3000:]
    assert passed(out) == 1, out
