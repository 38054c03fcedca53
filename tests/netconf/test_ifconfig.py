"""ifconfig: the display against net-tools and the kernel, the settings
against iproute2, the error texts, and the /proc/net/dev layouts."""
import json
import re

import pytest

from ncns import EMULATED, fakenet


def blocks(text):
    """Our display: {name: block text}."""
    out = {}
    for b in text.strip("\n").split("\n\n"):
        if b:
            out[b.split(" ", 1)[0]] = b
    return out


def ours_fields(block):
    f = {}
    m = re.match(r"(\S+)\s+Link encap:(.+?)  (?:HWaddr (\S+)  )?\n", block + "\n")
    f["encap"], f["hw"] = m.group(2), (m.group(3) or "").lower()
    m = re.search(r"inet addr:(\S+) (?: P-t-P:(\S+) )?(?: Bcast:(\S+) )? Mask:(\S+)", block)
    f["inet"] = m.groups() if m else None
    f["inet6"] = sorted((a, int(p), s.lower()) for a, p, s in
                        re.findall(r"inet6 addr: (\S+)/(\d+) Scope:(\S+)", block))
    m = re.search(r"\n {10}((?:[A-Z]+ )+) MTU:(\d+)  Metric:(\d+)", block)
    f["flags"], f["mtu"] = sorted(m.group(1).split()), int(m.group(2))
    m = re.search(r"txqueuelen:(\d+)", block)
    f["txqueuelen"] = int(m.group(1)) if m else None
    c = {}
    for d in ("RX", "TX"):
        m = re.search(d + r" packets:(\d+) errors:(\d+) dropped:(\d+) overruns:(\d+) "
                      r"(?:frame|carrier):(\d+)", block)
        c[d] = [int(x) for x in m.groups()]
        c[d].append(int(re.search(d + r" bytes:(\d+) \(", block).group(1)))
    c["coll"] = int(re.search(r"collisions:(\d+)", block).group(1))
    return f, c


def nettools_fields(block):
    f = {}
    head = re.match(r"(\S+): flags=\d+<([A-Z,]*)>  mtu (\d+)", block)
    f["flags"], f["mtu"] = sorted(head.group(2).split(",")) if head.group(2) else [], \
        int(head.group(3))
    m = re.search(r"\n\s+(ether|unspec|loop) ?(\S*)  (?:txqueuelen (\d+)  )?\((.+?)\)", block)
    f["hw"] = m.group(2).lower() if m.group(1) != "loop" else ""
    f["txqueuelen"] = int(m.group(3)) if m.group(3) else None
    f["encap"] = m.group(4)
    m = re.search(r"inet (\S+)  netmask (\S+)(?:  broadcast (\S+))?(?:  destination (\S+))?",
                  block)
    f["inet"] = (m.group(1), m.group(4), m.group(3), m.group(2)) if m else None
    f["inet6"] = sorted((a, int(p), s) for a, p, s in
                        re.findall(r"inet6 (\S+)  prefixlen (\d+)  scopeid 0x\w+<(\w+)>", block))
    c = {}
    for d in ("RX", "TX"):
        pk = re.search(d + r" packets (\d+)  bytes (\d+)", block)
        er = re.search(d + r" errors (\d+)  dropped (\d+) +overruns (\d+)  (?:frame|carrier) (\d+)",
                       block)
        c[d] = [int(pk.group(1))] + [int(x) for x in er.groups()] + [int(pk.group(2))]
    c["coll"] = int(re.search(r"collisions (\d+)", block).group(1))
    return f, c


def nettools_blocks(text):
    return {b.split(":", 1)[0]: b for b in text.strip("\n").split("\n\n") if b}


@pytest.mark.parametrize("args", [["-a"], []])
def test_display_agrees_with_nettools_field_by_field(topo, args):
    before = nettools_blocks(topo.out("ifconfig " + " ".join(args)))
    r = topo.ob("ifconfig", *args)
    after = nettools_blocks(topo.out("ifconfig " + " ".join(args)))
    assert r.returncode == 0 and r.stderr == b""
    ours = blocks(r.stdout.decode())
    assert sorted(ours) == sorted(before)
    # the list is ordered by name, byte-wise
    assert list(ours) == sorted(ours)
    for name, block in ours.items():
        f, c = ours_fields(block)
        f1, c1 = nettools_fields(before[name])
        f2, c2 = nettools_fields(after[name])
        if EMULATED:
            # qemu carries the queue length as 16 bits
            f["txqueuelen"] = f1["txqueuelen"] = f2["txqueuelen"] = None
        assert f == f1 == f2, name
        # counters lie between the two readings of net-tools
        for k in c:
            assert c1[k] <= c[k] <= c2[k], (name, k)
    if args:
        assert "a3" in ours and "DOWN" not in ours["a3"] and " UP " not in ours["a3"]
    else:
        assert "a3" not in ours


def test_exact_blocks_of_known_interfaces(topo):
    topo.out("ip link set a0 address 02:00:00:00:00:01 && ip link set a0 mtu 1400")
    r = topo.ob("ifconfig", "a0")
    text = r.stdout.decode()
    assert r.returncode == 0
    assert text.startswith(
        "a0        Link encap:Ethernet  HWaddr 02:00:00:00:00:01  \n"
        "          inet addr:198.51.100.1  Bcast:198.51.100.255  Mask:255.255.255.0\n"
        "          inet6 addr: ")
    assert "\n          inet6 addr: 2001:db8:1::1/64 Scope:Global\n" in text
    assert re.search(r"\n          inet6 addr: fe80::[0-9a-f:]+/64 Scope:Link\n", text)
    assert "\n          UP BROADCAST RUNNING MULTICAST  MTU:1400  Metric:1\n" \
           "          RX packets:" in text
    assert re.search(r"\n          collisions:0 txqueuelen:\d+ \n"
                     r"          RX bytes:\d+ \(\d+\.\d [KM]?i?B\)  TX bytes:\d+ \(\d+\.\d [KM]?i?B\)"
                     r"\n\n$", text)
    # the tun device has no hardware address: 16 zero groups of the UNSPEC form
    t0 = topo.ob("ifconfig", "t0").stdout.decode()
    assert t0.startswith("t0        Link encap:UNSPEC  HWaddr " + "-".join(["00"] * 16) + "  \n"
                         "          inet addr:192.0.2.1  P-t-P:192.0.2.2  Mask:255.255.255.255\n")
    assert "          UP POINTOPOINT NOARP MULTICAST  MTU:1500  Metric:1\n" in t0
    lo = topo.ob("ifconfig", "lo").stdout.decode()
    assert lo.startswith("lo        Link encap:Local Loopback  \n"
                         "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
                         "          inet6 addr: ::1/128 Scope:Host\n"
                         "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n")


def test_settings_round_trip_through_the_kernel(topo):
    r = topo.ob("ifconfig", "a2", "198.51.100.9", "netmask", "255.255.255.0", "broadcast", "+",
                "mtu", "1400", "txqueuelen", "77", "hw", "ether", "0:1:2:3:4:5")
    assert (r.returncode, r.stderr) == (0, b"")
    addr = json.loads(topo.out("ip -j -4 addr show a2"))[0]
    assert addr["mtu"] == 1400 and "UP" in addr["flags"]
    if not EMULATED:
        assert addr["txqlen"] == 77
    assert [(a["local"], a["prefixlen"], a["broadcast"]) for a in addr["addr_info"]] == \
        [("198.51.100.9", 24, "198.51.100.255")]
    assert json.loads(topo.out("ip -j link show a2"))[0]["address"] == "00:01:02:03:04:05"

    # flags one by one, each read back from the kernel
    for word, flag, present in [("promisc", "PROMISC", True), ("-promisc", "PROMISC", False),
                                ("allmulti", "ALLMULTI", True), ("-allmulti", "ALLMULTI", False),
                                ("-arp", "NOARP", True), ("arp", "NOARP", False),
                                ("-multicast", "MULTICAST", False),
                                ("multicast", "MULTICAST", True),
                                ("dynamic", "DYNAMIC", True), ("-dynamic", "DYNAMIC", False),
                                ("down", "UP", False), ("up", "UP", True)]:
        assert topo.ob("ifconfig", "a2", word).returncode == 0, word
        flags = json.loads(topo.out("ip -j link show a2"))[0]["flags"]
        assert (flag in flags) == present, (word, flags)

    # prefix notation sets the netmask too; "inet" is skipped
    assert topo.ob("ifconfig", "a3", "inet", "203.0.113.77/26").returncode == 0
    a3 = json.loads(topo.out("ip -j -4 addr show a3"))[0]
    assert [(a["local"], a["prefixlen"]) for a in a3["addr_info"]] == [("203.0.113.77", 26)]
    assert "UP" in a3["flags"]
    # pointopoint and -broadcast
    # the peer address (the kernel keeps the link's own POINTOPOINT and
    # BROADCAST flags whatever is asked)
    assert topo.ob("ifconfig", "a3", "pointopoint", "203.0.113.99").returncode == 0
    assert "inet 203.0.113.77 peer 203.0.113.99/26" in topo.out("ip -4 -o addr show a3")
    assert topo.ob("ifconfig", "a3", "-pointopoint", "-broadcast").returncode == 0


@pytest.mark.native_only  # qemu translates SIOCSIFADDR in its IPv4 form only
def test_ipv6_addresses_are_added_and_removed(topo):
    assert topo.ob("ifconfig", "a0", "add", "2001:db8:9::5/64").returncode == 0
    assert "2001:db8:9::5/64" in topo.out("ip -6 -o addr show a0")
    assert "inet6 addr: 2001:db8:9::5/64 Scope:Global" in topo.ob("ifconfig", "a0").stdout.decode()
    assert topo.ob("ifconfig", "a0", "del", "2001:db8:9::5/64").returncode == 0
    assert "2001:db8:9::5" not in topo.out("ip -6 -o addr show a0")
    # without a prefix the length is 128; a plain IPv6 address is added as well
    assert topo.ob("ifconfig", "a0", "2001:db8:9::6").returncode == 0
    assert "2001:db8:9::6/128" in topo.out("ip -6 -o addr show a0")


def test_aliases_are_set_and_shown_by_name(topo):
    assert topo.ob("ifconfig", "a0:1", "198.51.100.77", "netmask", "255.255.255.0").returncode == 0
    assert "198.51.100.77/24" in topo.out("ip -4 -o addr show label a0:1")
    r = topo.ob("ifconfig", "a0:1")
    assert r.returncode == 0
    assert r.stdout.decode().startswith("a0:1      Link encap:Ethernet  HWaddr ")
    assert "inet addr:198.51.100.77  Bcast:198.51.100.255  Mask:255.255.255.0\n" in \
        r.stdout.decode()
    # the list of all interfaces comes from /proc/net/dev, which has no aliases
    assert "a0:1" not in topo.ob("ifconfig", "-a").stdout.decode()


@pytest.mark.parametrize("args,message", [
    (["a0", "metric", "2"], b"ifconfig: SIOCSIFMETRIC: Operation not supported\n"),
    (["a0", "irq", "5"], b"ifconfig: SIOCSIFMAP: Operation not supported\n"),
    (["a0", "keepalive", "5"], b"ifconfig: SIOCSKEEPALIVE: " +
     (b"Function not implemented\n" if EMULATED else b"Operation not supported\n")),
    (["nosuch"], b"ifconfig: nosuch: error fetching interface information: Device not found\n"),
    (["nosuch", "up"], b"ifconfig: SIOCGIFFLAGS: No such device\n"),
    (["a0", "-mtu", "5"], b"ifconfig: bad: '-mtu'\n"),
    (["a0", "-up"], b"ifconfig: bad: '-up'\n"),
    (["a0", "hw", "ether", "0:1:2:3:4"], b"ifconfig: invalid hw-addr 0:1:2:3:4\n"),
    (["a0", "hw", "ether", "0:1:2:3:4:5:6"], b"ifconfig: invalid hw-addr 0:1:2:3:4:5:6\n"),
    (["a0", "hw", "ether", "000:1:2:3:4:5"], b"ifconfig: invalid hw-addr 000:1:2:3:4:5\n"),
    (["a0", "mtu", "12x"], b"ifconfig: invalid number '12x'\n"),
    (["a0", "mtu", "100000000"], b"ifconfig: SIOCSIFMTU: Invalid argument\n"),
    (["a0", "198.51.100.300"], b"ifconfig: bad address '198.51.100.300'\n"),
    (["a0", "198.51.100.3/33"], b"ifconfig: bad address '198.51.100.3/33'\n"),
    (["a0", "198.51.100.3/129"], b"ifconfig: number 129 is not in 0..128 range\n"),
    (["verylonginterface", "down"], b"ifconfig: interface name 'verylonginterface' is too long\n"),
    (["a0abcdefghijklmn"], b"ifconfig: interface name 'a0abcdefghijklmn' is too long\n"),
])
def test_error_texts(topo, args, message):
    r = topo.ob("ifconfig", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)


@pytest.mark.parametrize("args", [
    ["a0", "mtu"], ["a0", "netmask", "255.0.0.0", "netmask", "255.0.0.0"],
    ["a0", "broadcast", "+"], ["a0", "hw", "fddi", "0:1:2:3:4:5"], ["a0", "add", "198.51.100.5"],
    ["a0", "netmask", "2001:db8::1"], ["-x"],
])
def test_usage_errors(topo, args):
    r = topo.ob("ifconfig", *args)
    assert r.returncode == 1 and r.stdout == b"" and b"Usage: ifconfig" in r.stderr


def test_broadcast_plus_from_address_and_netmask(topo):
    r = topo.ob("ifconfig", "a2", "192.168.1.1", "netmask", "255.255.255.0", "broadcast", "+")
    assert r.returncode == 0
    assert "brd 192.168.1.255" in topo.out("ip -4 -o addr show a2")


def test_boot_script_paths(ns):
    # what the boot script does: loopback, then a link with an address and a
    # default route, then the operator looks
    ns.out("ip link add eth0 type veth peer name peer0 && ip link set peer0 up")
    for args in (["lo", "127.0.0.1", "up"],
                 ["eth0", "10.0.0.2", "netmask", "255.255.255.0", "up"]):
        r = ns.ob("ifconfig", *args)
        assert (r.returncode, r.stderr) == (0, b""), args
    for args in (["add", "-net", "127.0.0.0", "netmask", "255.0.0.0", "lo"],
                 ["add", "default", "gw", "10.0.0.1", "dev", "eth0"]):
        r = ns.ob("route", *args)
        assert (r.returncode, r.stderr) == (0, b""), args
    assert json.loads(ns.out("ip -j route show default"))[0]["gateway"] == "10.0.0.1"
    assert json.loads(ns.out("ip -j route show 127.0.0.0/8"))[0]["dev"] == "lo"
    shown = blocks(ns.ob("ifconfig").stdout.decode())
    assert sorted(shown) == ["eth0", "lo", "peer0"]
    assert "inet addr:10.0.0.2  Bcast:10.0.0.255  Mask:255.255.255.0" in shown["eth0"]
    assert "inet addr:127.0.0.1  Mask:255.0.0.0" in shown["lo"]


DEV_HEADERS = {
    "compressed": ("Inter-|   Receive                                                |  Transmit\n"
                   " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
                   "packets errs drop fifo colls carrier compressed\n"),
    "bytes": ("Inter-|   Receive                           |  Transmit\n"
              " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls "
              "carrier\n"),
    "old": ("Inter-|   Receive                  |  Transmit\n"
            " face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n"),
}
DEV_LINES = {
    "compressed": "    lo:1536 2 3 4 5 6 7 8 1048575 10 11 12 13 14 15 16\n",
    "bytes": "    lo:1536 2 3 4 5 6 1048575 10 11 12 13 14 15\n",
    "old": "    lo:2 3 4 5 6 10 11 12 13 14 15\n",
}
DEV_EXPECT = {
    "compressed": ("RX packets:2 errors:3 dropped:4 overruns:5 frame:6\n"
                   "          TX packets:10 errors:11 dropped:12 overruns:13 carrier:15\n"
                   "          collisions:14 txqueuelen:%s \n"
                   "          RX bytes:1536 (1.5 KiB)  TX bytes:1048575 (1023.9 KiB)\n"),
    "bytes": ("RX packets:2 errors:3 dropped:4 overruns:5 frame:6\n"
              "          TX packets:10 errors:11 dropped:12 overruns:13 carrier:15\n"
              "          collisions:14 txqueuelen:%s \n"
              "          RX bytes:1536 (1.5 KiB)  TX bytes:1048575 (1023.9 KiB)\n"),
    "old": ("RX packets:2 errors:3 dropped:4 overruns:5 frame:6\n"
            "          TX packets:10 errors:11 dropped:12 overruns:13 carrier:15\n"
            "          collisions:14 txqueuelen:%s \n"
            "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n"),
}


@pytest.mark.parametrize("layout", sorted(DEV_HEADERS))
def test_proc_net_dev_layouts(ns, tmp_path, layout):
    (tmp_path / "dev").write_text(
        DEV_HEADERS[layout] + DEV_LINES[layout] +
        # a name longer than 15 characters is skipped; a glued name is read
        " abcdefghijklmnopq: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n")
    r = ns.ob_with(fakenet(tmp_path), "ifconfig")
    assert (r.returncode, r.stderr) == (0, b"")
    text = r.stdout.decode()
    assert list(blocks(text)) == ["lo"]
    qlen = re.search(r"txqueuelen:(\d+)", text).group(1)
    assert "          " + DEV_EXPECT[layout] % qlen + "\n" in text


def test_an_interface_that_vanished_ends_the_display(ns, tmp_path):
    (tmp_path / "dev").write_text(DEV_HEADERS["compressed"] + DEV_LINES["compressed"] +
                                  " ghost0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n")
    r = ns.ob_with(fakenet(tmp_path), "ifconfig", "-a")
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr == b"ifconfig: ghost0: error fetching interface information: Device not found\n"


def test_without_proc_net_dev_the_list_comes_from_the_kernel(topo, tmp_path):
    # the emptied /proc/net has no dev file
    r = topo.ob_with(fakenet(tmp_path), "ifconfig")
    assert r.returncode == 0
    assert r.stderr == (b"ifconfig: warning: cannot open /proc/net/dev, limiting output: "
                        b"No such file or directory\n")
    shown = blocks(r.stdout.decode())
    # SIOCGIFCONF lists the interfaces with an IPv4 address, without counters
    assert sorted(shown) == ["a0", "a1", "br0", "lo", "t0"]
    assert all("RX packets" not in b for b in shown.values())


def test_many_interfaces_need_a_growing_ifconf_buffer(ns, tmp_path):
    # 40 bytes per entry on this host: 960 bytes hold 24 of them
    ns.out("for i in $(seq 1 40); do ip link add v$i type veth peer name w$i; "
           "ip addr add 10.1.$i.1/24 dev v$i; ip link set v$i up; done")
    r = ns.ob_with(fakenet(tmp_path), "ifconfig")
    assert r.returncode == 0
    assert len([n for n in blocks(r.stdout.decode()) if n.startswith("v")]) == 40
