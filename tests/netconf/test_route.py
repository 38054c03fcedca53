"""route: changes checked against the kernel through iproute2, the display
against /proc/net/route, `ip route` and net-tools, the error texts, and the
gateway's netfilter setting laid over /proc/sys for the test."""
import json
import re
import time

import pytest

from ncns import NetNs
from obharness import native

CONNTRACK = "/proc/sys/net/ipv4/netfilter/ip_conntrack_dns"


def conntrack_setup(d):
    """A stand-in of the gateway's netfilter setting: a directory with
    netfilter/ip_conntrack_dns holding "0", laid over /proc/sys/net/ipv4."""
    (d / "netfilter").mkdir(exist_ok=True)
    (d / "netfilter" / "ip_conntrack_dns").write_text("0\n")
    return f"mount --bind {d} /proc/sys/net/ipv4"


def routes(ns):
    return json.loads(ns.out("ip -j -4 route show table main"))


@pytest.mark.parametrize("args,dst,expect", [
    (["-net", "192.0.2.0", "netmask", "255.255.255.0", "gw", "198.51.100.254"], "192.0.2.0/24",
     {"gateway": "198.51.100.254", "dev": "a0"}),
    # a prefix names a network without -net
    (["10.0.0.0/8", "gw", "198.51.100.254"], "10.0.0.0/8", {"gateway": "198.51.100.254"}),
    (["-net", "192.0.2.0/24", "gw", "198.51.100.254", "metric", "5"], "192.0.2.0/24",
     {"metric": 5}),
    (["-host", "192.0.2.7", "dev", "a0"], "192.0.2.7", {"dev": "a0", "scope": "link"}),
    (["192.0.2.8", "a1"], "192.0.2.8", {"dev": "a1"}),
    (["default", "gw", "198.51.100.254"], "default", {"gateway": "198.51.100.254"}),
    (["-net", "192.0.2.64", "netmask", "255.255.255.192", "reject"], "192.0.2.64/26",
     {"type": "unreachable"}),
    (["-net", "192.0.2.0/24", "gw", "198.51.100.254", "mss", "1000", "window", "4096", "irtt", "7"],
     # the kernel keeps the MSS less 40 bytes of headers, and 7 hundredths
     # are 7 ticks at 100 Hz
     "192.0.2.0/24", {"metrics": [{"advmss": 960, "window": 4096, "rtt": 7}]}),
])
def test_add_and_delete_change_the_kernel_table(topo, tmp_path, args, dst, expect):
    r = topo.ob_with(conntrack_setup(tmp_path), "route", "add", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    # the netfilter step writes its setting after the change
    assert (tmp_path / "netfilter" / "ip_conntrack_dns").read_text() == "9\n"
    match = [x for x in routes(topo) if x["dst"] == dst]
    assert len(match) == 1, routes(topo)
    for k, v in expect.items():
        assert match[0].get(k) == v, (k, match[0])
    (tmp_path / "netfilter" / "ip_conntrack_dns").write_text("0\n")
    delete = ["del"] + [a for a in args if a not in ("mss", "window", "irtt", "1000", "4096", "7")]
    r = topo.ob_with(conntrack_setup(tmp_path), "route", *delete)
    assert (r.returncode, r.stderr) == (0, b"")
    assert (tmp_path / "netfilter" / "ip_conntrack_dns").read_text() == "9\n"
    assert not [x for x in routes(topo) if x["dst"] == dst]


def test_display_rows_match_the_kernel_table_and_nettools(topo):
    topo.out("ip route add 192.0.2.0/25 via 198.51.100.254 metric 7\n"
             "ip route add 192.0.2.200 dev a0\n"
             "ip route add default via 198.51.100.254\n")
    r = topo.ob("route", "-n")
    assert r.returncode == 0 and r.stderr == b""
    lines = r.stdout.decode().splitlines()
    assert lines[:2] == ["Kernel IP routing table",
                         "Destination     Gateway         Genmask         Flags Metric Ref    Use "
                         "Iface"]
    nettools = topo.out("route -n").splitlines()
    # same rows, same columns, as net-tools prints them
    assert lines == nettools
    rows = {tuple(x.split()[:3]): x.split() for x in lines[2:]}
    assert rows[("0.0.0.0", "198.51.100.254", "0.0.0.0")][3:] == ["UG", "0", "0", "0", "a0"]
    assert rows[("192.0.2.0", "198.51.100.254", "255.255.255.128")][3:5] == ["UG", "7"]
    assert rows[("192.0.2.200", "0.0.0.0", "255.255.255.255")][3] == "UH"
    # every up route of the kernel is there
    assert len(lines) - 2 == len(routes(topo))


def test_names_default_star_and_the_extended_form(tmp_path):
    ns = NetNs(hosts="127.0.0.1 localhost\n198.51.100.254 rtr.test\n")
    try:
        ns.out("ip link add a0 type veth peer name a1; ip addr add 198.51.100.1/24 dev a0;"
               "ip link set a0 up; ip link set a1 up; ip route add default via 198.51.100.254;"
               "ip route add 192.0.2.0/24 via 198.51.100.254 dev a0")
        text = ns.ob("route").stdout.decode()
        assert "\ndefault         rtr.test        0.0.0.0         UG    0      0        0 a0\n" \
            in text
        assert "\n198.51.100.0    *               255.255.255.0   U     0      0        0 a0\n" \
            in text
        assert "\n192.0.2.0       rtr.test        255.255.255.0   UG    0      0        0 a0\n" \
            in text
        ext = ns.ob("route", "-e", "-n").stdout.decode()
        assert ext.startswith("Kernel IP routing table\nDestination     Gateway         "
                              "Genmask         Flags   MSS Window  irtt Iface\n")
        assert "\n192.0.2.0       198.51.100.254  255.255.255.0   UG        0 0          0 a0\n" \
            in ext
    finally:
        ns.close()


def test_reject_routes_show_an_exclamation_mark(topo):
    topo.out("ip route add unreachable 192.0.2.128/25")
    text = topo.ob("route", "-n").stdout.decode()
    assert "\n192.0.2.128     0.0.0.0         255.255.255.128 !     0      0        0 *\n" in text


@pytest.mark.parametrize("args,message", [
    (["add", "-net", "192.0.2.0", "netmask", "255.0.255.0", "gw", "198.51.100.254"],
     b"route: bogus netmask 255.0.255.0\n"),
    (["add", "-net", "192.0.2.1", "netmask", "255.255.255.0", "gw", "198.51.100.254"],
     b"route: netmask and route address conflict\n"),
    (["add", "10.1.0.0", "netmask", "255.0.0.0", "gw", "198.51.100.254"],
     b"route: netmask 00ffffff and host route conflict\n"),
    (["add", "-host", "10.0.0.0/8", "gw", "198.51.100.254"],
     b"route: netmask 00ffffff and host route conflict\n"),
    (["add", "-net", "192.0.2.0/24", "gw", "default"], b"route: gateway default is a NETWORK\n"),
    (["add", "-net", "192.0.2.0/33"], b"route: number 33 is not in 0..32 range\n"),
    (["add", "-net", "192.0.2.0/24", "mss", "63"], b"route: number 63 is not in 64..32768 range\n"),
    (["add", "-net", "192.0.2.0/24", "window", "127"],
     b"route: number 127 is not in 128..2147483647 range\n"),
    (["add", "-net", "192.0.2.0/24", "gw", "nosuch.invalid"], b"route: resolving nosuch.invalid\n"),
    (["del", "-net", "192.0.2.0/24"], b"route: SIOCDELRT: No such process\n"),
    (["add", "-host", "192.0.2.9", "dev", "nosuch"], b"route: SIOCADDRT: No such device\n"),
    (["add", "-host", "192.0.2.9", "dev", "abcdefghijklmnop"],
     b"route: interface name 'abcdefghijklmnop' is too long\n"),
    (["-A", "inet6", "add", "2001:db8:5::/48", "dev", "nosuch"],
     b"route: SIOGIFINDEX: No such device\n"),
    (["-A", "inet6", "add", "2001:db8:5::/129"], b"route: number 129 is not in 0..128 range\n"),
])
def test_error_texts(topo, args, message):
    r = topo.ob("route", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)


@pytest.mark.parametrize("args", [
    ["add"], ["frob", "x"], ["-A", "ipx"], ["add", "-net", "192.0.2.0/24", "gw"],
    ["add", "-net", "192.0.2.0/24", "gw", "198.51.100.254", "gw", "198.51.100.3"],
    ["add", "-net", "192.0.2.0/24", "netmask", "255.255.255.0"],
    ["add", "-net", "192.0.2.0/24", "a0", "metric", "1"],
    ["-A", "inet6", "add", "2001:db8:5::/48", "netmask", "x"],
    ["-A", "inet6", "add", "2001:db8:5::/48", "mss", "100"],
])
def test_usage_errors(topo, args):
    r = topo.ob("route", *args)
    assert r.returncode == 1 and b"Usage: route" in r.stderr


def test_the_same_route_twice(topo):
    args = ["add", "-net", "192.0.2.0/24", "gw", "198.51.100.254"]
    assert topo.ob("route", *args).returncode == 0
    r = topo.ob("route", *args)
    assert (r.returncode, r.stderr) == (1, b"route: SIOCADDRT: File exists\n")


@pytest.mark.native_only  # qemu translates SIOCADDRT in its IPv4 form only
def test_ipv6_routes(topo):
    r = topo.ob("route", "-A", "inet6", "add", "2001:db8:77::/48", "gw", "2001:db8:1::fe")
    assert (r.returncode, r.stderr) == (0, b"")
    assert "2001:db8:77::/48 via 2001:db8:1::fe dev a0 metric 1" in topo.out("ip -6 route")
    assert topo.ob("route", "-A", "inet6", "add", "2001:db8:78::5", "dev", "a1",
                   "metric", "9").returncode == 0
    assert "2001:db8:78::5 dev a1 metric 9" in topo.out("ip -6 route")
    assert topo.ob("route", "-A", "inet6", "add", "default", "gw", "2001:db8:1::fe").returncode == 0
    text = topo.ob("route", "-A", "inet6").stdout.decode()
    assert text.startswith("Kernel IPv6 routing table\nDestination" + " " * 33 + "Next Hop" +
                           " " * 32 + "Flags Metric Ref    Use Iface\n")
    assert re.search(r"\n2001:0db8:0077:0000:0000:0000:0000:0000/48  "
                     r"2001:0db8:0001:0000:0000:0000:0000:00fe UG    1      \d+ +\d+ a0      \n",
                     text)
    assert re.search(r"\n2001:0db8:0078:0000:0000:0000:0000:0005/128 "
                     r"0000:0000:0000:0000:0000:0000:0000:0000 UH    9 ", text)
    assert re.search(r"\n0000:0000:0000:0000:0000:0000:0000:0000/0   "
                     r"2001:0db8:0001:0000:0000:0000:0000:00fe UG", text)
    assert topo.ob("route", "-A", "inet6", "del", "2001:db8:77::/48", "gw",
                   "2001:db8:1::fe").returncode == 0
    assert "2001:db8:77::/48" not in topo.out("ip -6 route")


def test_a_large_table(ns):
    n = 10000
    ns.out("ip link add a0 type veth peer name a1; ip addr add 198.51.100.1/24 dev a0;"
           "ip link set a0 up; ip link set a1 up\n"
           f"for i in $(seq 0 {n - 1}); do echo route add 10.$((i / 256)).$((i % 256)).0/24 "
           "via 198.51.100.254; done > /tmp/ncroutes.$$; ip -batch /tmp/ncroutes.$$; "
           "rm /tmp/ncroutes.$$")
    t = time.monotonic()
    r = ns.ob("route", "-n")
    elapsed = time.monotonic() - t
    assert r.returncode == 0
    lines = r.stdout.decode().splitlines()[2:]
    assert len(lines) == n + 1
    assert lines == ns.out("route -n").splitlines()[2:]
    if native():
        assert elapsed < 2
