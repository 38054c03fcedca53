"""arp: entries set and deleted through the kernel (checked with iproute2),
the display against net-tools, the announcement frames captured on the peer
of the link, and the error texts."""
import json
import subprocess
import time

import pytest

from ncns import PY, NetNs
from obharness import native

CAPTURE = r"""
import socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
s.bind((sys.argv[1], 0))
s.settimeout(0.2)
print("ready", flush=True)
frames, end = [], time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        frames.append(s.recv(2048).hex())
    except socket.timeout:
        pass
print("\n".join(frames), flush=True)
"""


def mac_of(ns, dev):
    return json.loads(ns.out(f"ip -j link show {dev}"))[0]["address"]


def neigh(ns, *args):
    return json.loads(ns.out("ip -j neigh show " + " ".join(args)) or "[]")


def test_set_display_and_delete(topo):
    assert topo.ob("arp", "-s", "198.51.100.50", "02:00:00:00:00:09").returncode == 0
    n = neigh(topo, "198.51.100.50")
    assert n[0]["lladdr"] == "02:00:00:00:00:09" and "PERMANENT" in n[0]["state"]
    ours = topo.ob("arp", "-an").stdout.decode()
    assert "? (198.51.100.50) at 02:00:00:00:00:09 [ether] PERM on a0\n" in ours
    assert sorted(ours.splitlines()) == sorted(topo.out("arp -an").splitlines())
    # -n alone is the same display; a host filter picks the entry
    assert topo.ob("arp", "-n").stdout.decode() == ours
    assert topo.ob("arp", "-n", "198.51.100.50").stdout.decode() == \
        "? (198.51.100.50) at 02:00:00:00:00:09 [ether] PERM on a0\n"

    # temporary entry, on a named device, 1- and 2-digit groups
    assert topo.ob("arp", "-i", "a0", "-s", "198.51.100.51", "2:0:0:0:0:a", "temp").returncode == 0
    n = neigh(topo, "198.51.100.51")
    assert n[0]["dev"] == "a0" and n[0]["lladdr"] == "02:00:00:00:00:0a"
    assert "PERMANENT" not in n[0]["state"]

    # -D: the hardware address of an interface
    assert topo.ob("arp", "-Ds", "198.51.100.52", "a0").returncode == 0
    assert neigh(topo, "198.51.100.52")[0]["lladdr"] == mac_of(topo, "a0")

    r = topo.ob("arp", "-d", "198.51.100.50")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert neigh(topo, "198.51.100.50") == []
    r = topo.ob("arp", "-d", "198.51.100.50")
    assert (r.returncode, r.stdout, r.stderr) == (255, b"No ARP entry for 198.51.100.50\n", b"")


def test_published_entries(topo):
    mac = mac_of(topo, "a0")
    # the kernel finds the device by the hardware address, or takes -i
    assert topo.ob("arp", "-s", "198.51.100.60", mac, "pub").returncode == 0
    assert topo.ob("arp", "-i", "a1", "-s", "203.0.113.160", "02:00:00:00:00:0b", "pub",
                   "netmask", "255.255.255.255").returncode == 0
    proxies = topo.out("ip neigh show proxy")
    assert "198.51.100.60 dev a0" in proxies and "203.0.113.160 dev a1" in proxies
    # a real netmask sets the netmask flag, which the kernel refuses for a
    # published host entry; 255.255.255.255 does not set it (above)
    r = topo.ob("arp", "-i", "a1", "-s", "203.0.113.161", "02:00:00:00:00:0b", "pub",
                "netmask", "255.255.255.0")
    assert (r.returncode, r.stderr) == (1, b"arp: SIOCSARP: Invalid argument\n")
    # a published entry belongs to its device: without -i there is none
    r = topo.ob("arp", "-d", "198.51.100.60", "pub")
    assert (r.returncode, r.stdout) == (255, b"No ARP entry for 198.51.100.60\n")
    r = topo.ob("arp", "-i", "a0", "-d", "198.51.100.60", "pub")
    assert (r.returncode, r.stdout) == (0, b"")
    assert "198.51.100.60" not in topo.out("ip neigh show proxy")
    r = topo.ob("arp", "-i", "a0", "-d", "198.51.100.60", "pub")
    assert (r.returncode, r.stdout) == (255, b"No ARP entry for 198.51.100.60\n")
    # neither pub nor priv: the private entry first, then the published one
    r = topo.ob("arp", "-i", "a1", "-d", "203.0.113.160")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert "203.0.113.160" not in topo.out("ip neigh show proxy")
    r = topo.ob("arp", "-d", "198.51.100.99", "priv")
    assert (r.returncode, r.stdout) == (255, b"No ARP entry for 198.51.100.99\n")


def test_filters_and_no_match(topo):
    topo.out("ip neigh add 198.51.100.70 lladdr 02:00:00:00:00:70 dev a0 nud permanent\n"
             "ip neigh add 203.0.113.170 lladdr 02:00:00:00:00:71 dev a1 nud permanent\n"
             "ip neigh add 203.0.113.171 dev a1 nud incomplete")
    entries = len(topo.out("cat /proc/net/arp").splitlines()) - 1
    r = topo.ob("arp", "-n", "198.51.100.200")
    assert (r.returncode, r.stdout) == (0, f"No match found in {entries} entries\n".encode())
    on_a1 = topo.ob("arp", "-n", "-i", "a1").stdout.decode().splitlines()
    assert on_a1 == sorted(topo.out("arp -an -i a1").splitlines(), key=on_a1.index)
    assert "? (203.0.113.170) at 02:00:00:00:00:71 [ether] PERM on a1" in on_a1
    assert "? (203.0.113.171) at <incomplete> on a1" in on_a1
    assert all("on a1" in ln for ln in on_a1)
    assert topo.ob("arp", "-n", "-H", "ether", "-i", "a0").stdout.decode() == \
        "? (198.51.100.70) at 02:00:00:00:00:70 [ether] PERM on a0\n"


def test_names_from_the_hosts_file():
    ns = NetNs(hosts="127.0.0.1 localhost\n198.51.100.70 peer.test\n")
    try:
        ns.out("ip link add a0 type veth peer name a1; ip addr add 198.51.100.1/24 dev a0;"
               "ip link set a0 up; ip link set a1 up;"
               "ip neigh add 198.51.100.70 lladdr 02:00:00:00:00:70 dev a0 nud permanent;"
               "ip neigh add 198.51.100.71 lladdr 02:00:00:00:00:71 dev a0 nud permanent")
        text = ns.ob("arp", "-a").stdout.decode()
        assert "peer.test (198.51.100.70) at 02:00:00:00:00:70 [ether] PERM on a0\n" in text
        assert "? (198.51.100.71) at 02:00:00:00:00:71 [ether] PERM on a0\n" in text
    finally:
        ns.close()


def capture_around(ns, dev, argv, seconds=1.5):
    cap = subprocess.Popen(ns.cmd([PY, "-c", CAPTURE, dev, str(seconds)]),
                           stdout=subprocess.PIPE)
    assert cap.stdout.readline() == b"ready\n"
    r = ns.ob(*argv)
    out, _ = cap.communicate(timeout=30)
    return r, [bytes.fromhex(x) for x in out.decode().split()]


def test_announcement_frames(topo):
    mac = bytes.fromhex(mac_of(topo, "a0").replace(":", ""))
    r, frames = capture_around(topo, "a1", ["arp", "-c", "a0", "-i", "a0"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    ours = [f for f in frames if f[6:12] == mac and f[20:22] == b"\x00\x01"]
    ip = bytes([198, 51, 100, 1])
    expect = (b"\xff" * 6 + mac + b"\x08\x06" + b"\x00\x01\x08\x00\x06\x04\x00\x01" + mac + ip +
              b"\x00" * 6 + ip + b"\x00" * 18)
    assert len(expect) == 60
    assert ours == [expect] * 3


@pytest.mark.parametrize("argv,stderr,status", [
    (["-c", "nosuch", "-i", "a0"],
     b"arp: zpl,arp ,SIOCGIFADDR failed\n\narp: nosuch: unknown address family\n", 1),
    (["-c", "a2", "-i", "a0"],
     b"arp: zpl,arp ,SIOCGIFADDR failed\n\narp: a2: unknown address family\n", 1),
    (["-c", "a0", "-i", "nosuch"],
     b"arp: SIOCGIFINDEX failed\n\narp: a0: unknown address family\n", 1),
    # the device is down: nothing leaves, and that is a failure
    (["-c", "a0", "-i", "a2"], b"arp: sendto: Network is down\n", 1),
])
def test_announcement_failures(topo, argv, stderr, status):
    r = topo.ob("arp", *argv)
    assert (r.returncode, r.stdout, r.stderr) == (status, b"", stderr)


@pytest.mark.parametrize("argv,stderr", [
    (["-s"], b"arp: need host name\n"),
    (["-d"], b"arp: need host name\n"),
    (["-s", "198.51.100.50"], b"arp: need hardware address\n"),
    (["-s", "198.51.100.50", "02:00:00:00:00"], b"arp: invalid hardware address\n"),
    (["-s", "198.51.100.50", "02:00:00:00:00:009"], b"arp: invalid hardware address\n"),
    (["-H", "frob", "-a"], b"arp: frob: unknown hardware type\n"),
    (["-H", "loop", "-a"], b"arp: loop: hardware type without ARP support\n"),
    (["-t", "ppp", "-a"], b"arp: ppp: hardware type without ARP support\n"),
    (["-A", "ipx"], b"arp: ipx: unknown address family\n"),
    (["-A", "inet6"], b"arp: inet6: kernel only supports 'inet'\n"),
    (["-Ds", "198.51.100.50", "nosuch"],
     b"arp: cant get HW-Address for 'nosuch': No such device\n"),
    (["-Ds", "198.51.100.50", "t0"], b"arp: protocol type mismatch\n"),
    (["-s", "198.51.100.50", "02:00:00:00:00:09", "dev", "nosuch"],
     b"arp: SIOCSARP: No such device\n"),
    (["-i", "abcdefghijklmnop", "-a"], b"arp: interface name 'abcdefghijklmnop' is too long\n"),
    (["-s", "198.51.100.300", "02:00:00:00:00:09"], b"arp: 198.51.100.300: "),
])
def test_error_texts(topo, argv, stderr):
    r = topo.ob("arp", *argv)
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.startswith(stderr), r.stderr


def test_unsupported_keywords_are_reported_and_others_show_the_usage(topo):
    r = topo.ob("arp", "-s", "198.51.100.50", "02:00:00:00:00:09", "dontpub", "auto")
    assert r.returncode == 0
    assert r.stderr == (b"arp: feature ATF_DONTPUB is not supported\n"
                        b"arp: feature ATF_MAGIC is not supported\n")
    r = topo.ob("arp", "-s", "198.51.100.50", "02:00:00:00:00:09", "frob")
    assert r.returncode == 1 and b"Usage: arp" in r.stderr
    r = topo.ob("arp", "-v", "-n")
    assert r.returncode == 0


def test_a_large_table(ns):
    n = 1000
    ns.out("ip link add a0 type veth peer name a1; ip addr add 10.1.0.1/16 dev a0;"
           "ip link set a0 up; ip link set a1 up; "
           f"for i in $(seq 1 {n}); do echo neigh add 10.1.$((i / 250)).$((i % 250 + 2)) "
           "lladdr 02:00:00:00:$(printf %02x $((i / 256))):$(printf %02x $((i % 256))) dev a0 "
           "nud permanent; done > /tmp/ncneigh.$$; ip -batch /tmp/ncneigh.$$; rm /tmp/ncneigh.$$")
    t = time.monotonic()
    r = ns.ob("arp", "-n")
    elapsed = time.monotonic() - t
    assert r.returncode == 0
    lines = r.stdout.decode().splitlines()
    assert len(lines) == n
    assert sorted(lines) == sorted(ns.out("arp -an").splitlines())
    if native():
        assert elapsed < 1
