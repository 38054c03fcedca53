"""traceroute6 over the three-hop chain, beside Debian's traceroute -6: the
path, the probes on the wire, an administratively prohibited hop (nftables
reject in a router), unreachable hosts, and the start-up errors with their
statuses."""
import os
import re
import struct

from diagnet import run_chain

HOPS6 = ["2001:db8:1::2", "2001:db8:3::2", "2001:db8:2::2"]
HEADER = ("traceroute to 2001:db8:2::2 (2001:db8:2::2) from 2001:db8:1::1, "
          "30 hops max, 16 byte packets\n")
G_MS = r"  \d+(?:\.\d+)?(?:e[-+]\d+)? ms"


def hop_addrs(text):
    return [(int(m.group(1)), m.group(2)) for m in re.finditer(r"^ ?(\d+)  (\S+)", text, re.M)]


def test_path_and_marks(tmp_path):
    r = run_chain(tmp_path, r"""
$OB ping6 -c 1 2001:db8:2::2 > /dev/null   # neighbours resolved before the timing
cap path $OB traceroute6 -n 2001:db8:2::2
cap pathref traceroute.db -6 -n 2001:db8:2::2
cap size $OB traceroute6 -n -q 1 2001:db8:2::2 0
cap big $OB traceroute6 -n -q 1 -m 5 2001:db8:2::2 1000
cap port $OB traceroute6 -n -q 1 -p 7 -g x 2001:db8:2::2
IN pS nft add table inet t
IN pS nft add chain inet t f '{ type filter hook forward priority 0; }'
IN pS nft add rule inet t f meta l4proto udp ip6 daddr 2001:db8:2::2 reject with icmpv6 type admin-prohibited
cap adm $OB traceroute6 -n -w 2 2001:db8:2::2
IN pS nft flush ruleset
# a silent hop while echo requests from the server keep coming: the wait
# still ends on time, and -v describes them
IN pS nft add table inet v
IN pS nft add chain inet v out '{ type filter hook output priority 0; }'
IN pS nft add rule inet v out icmpv6 type time-exceeded drop
ip netns exec pB ping -6 -q -i 0.01 -w 20 2001:db8:1::1 > /dev/null 2>&1 &
fp=$!
sleep 0.3
cap verbose $OB traceroute6 -v -n -q 1 -m 2 -w 2 2001:db8:2::2
kill $fp; wait $fp
IN pS nft flush ruleset
IN pS sysctl -qw net.ipv6.neigh.s1.retrans_time_ms=100 net.ipv6.neigh.s1.mcast_solicit=1
cap unreach $OB traceroute6 -n -w 3 2001:db8:2::99
start_dns
cap named $OB traceroute6 -q 1 server6.test
""")
    assert r.err("path") == HEADER and r.rc("path") == 0
    lines = r.out("path").splitlines()
    assert len(lines) == 3
    for n, (line, addr) in enumerate(zip(lines, HOPS6), 1):
        assert re.fullmatch(rf" {n}  {re.escape(addr)}(?:{G_MS}){{3}}", line), line
    assert hop_addrs(r.out("path")) == hop_addrs(r.out("pathref")) == list(enumerate(HOPS6, 1))

    assert r.err("size") == HEADER
    assert ", 5 hops max, 1000 byte packets" in r.err("big") and len(r.out("big").split("\n")) == 4
    # -g is noted and ignored; the destination port stays the same for every probe
    assert r.err("port").startswith("Sorry, rthdr is not yet supported\n")
    assert hop_addrs(r.out("port")) == list(enumerate(HOPS6, 1))

    adm = r.out("adm").splitlines()
    assert len(adm) == 3 and adm[2].startswith(" 3  2001:db8:3::2  "), adm
    assert adm[2].count(" !S") == 3 and r.rc("adm") == 0

    verbose = r.out("verbose")
    assert re.search(r"^ 2 \n", verbose, re.M) and re.search(
        r"^\d+ bytes from \S+ to \S+: icmp type 128 \(Echo Request\) code 0\n40: x[0-9a-f]{8}\n",
        verbose, re.M), verbose[:600]
    assert verbose.endswith(" *\n") and 1900 <= r.ms("verbose") <= 3000, r.ms("verbose")

    un = r.out("unreach").splitlines()
    assert len(un) == 3 and un[2].count(" !H") >= 2, un

    assert r.err("named").startswith("traceroute to server6.test (2001:db8:2::2) from ")
    assert re.match(r" 1  2001:db8:1::2 \(2001:db8:1::2\)  ", r.out("named")), r.out("named")


def test_probes_on_the_wire(tmp_path):
    r = run_chain(tmp_path, r"""
bg_helper cap pR $PY $HERE/capture.py r0 $R/wire 3 v6
$OB traceroute6 -n -q 2 -m 2 2001:db8:2::2 32 > /dev/null 2>&1 & p=$!; echo $p > $R/pid; wait $p
wait
""")
    pid = int(r.file("pid"))
    src = bytes.fromhex("20010db8000100000000000000000001")
    probes = [bytes.fromhex(x) for x in r.file("wire").split()]
    probes = [p for p in probes if p[8:24] == src and p[6] == 17]
    assert [p[7] for p in probes] == [1, 1, 2, 2]
    # the 32-bit fields of the payload are in the sender's own byte order
    order = ">" if "mips" in os.environ.get("OB_EMU", "") else "<"
    for seq, p in enumerate(probes, 1):
        sport, dport, ulen = struct.unpack(">HHH", p[40:46])
        assert dport == 33434 and ulen == 8 + 32
        ident, s = struct.unpack(order + "II", p[48:56])
        assert (ident, s) == (pid, seq) and p[64:] == bytes(16)


def test_start_up_errors(tmp_path):
    r = run_chain(tmp_path, r"""
cap m1 $OB traceroute6 -m 1 x
cap p0 $OB traceroute6 -p 65536 x
cap q0 $OB traceroute6 -q 0 x
cap w1 $OB traceroute6 -w 1 x
cap wabc $OB traceroute6 -w abc x
cap s15 $OB traceroute6 2001:db8:2::2 15
cap sbig $OB traceroute6 2001:db8:2::2 65535
cap t5 $OB traceroute6 -t 5 x
cap nohost $OB traceroute6
cap V $OB traceroute6 -V
cap src4 $OB traceroute6 -s 1.2.3.4 2001:db8:2::2
cap nobody setpriv --reuid=65534 --regid=65534 --clear-groups $OB traceroute6 2001:db8:2::2
ip -6 route del default
cap noroute $OB traceroute6 2001:db8:2::2
start_dns
cap unknown $OB traceroute6 nosuch.test
""")
    usage = ("Usage: traceroute6 [-dnrvV] [-m max_ttl] [-p port#] [-q nqueries]\n"
             "\t[-s src_addr] [-t tos] [-w wait] host [data size]\n")
    for name, text in (("m1", "traceroute: max ttl must be >1.\n"),
                       ("p0", "traceroute: port must be >0.\n"),
                       ("q0", "traceroute: nprobes must be >0.\n"),
                       ("w1", "traceroute: wait must be >1 sec.\n"),
                       ("wabc", "traceroute: wait must be >1 sec.\n"),
                       ("s15", "traceroute: packet size must be 16 <= s < 65535.\n"),
                       ("sbig", "traceroute: packet size must be 16 <= s < 65535.\n"),
                       ("t5", usage), ("nohost", usage),
                       ("unknown", "traceroute: unknown host nosuch.test\n")):
        assert (r.err(name), r.rc(name), r.out(name)) == (text, 1, ""), name
    assert (r.out("V"), r.rc("V")) == ("traceroute6 utility, lumen-ss020927\n", 0)
    assert (r.out("src4"), r.rc("src4")) == ("traceroute: unknown addr 1.2.3.4\n", 1)
    assert r.err("nobody") == "traceroute6: icmp socket: Operation not permitted\n"
    assert r.rc("nobody") == 1
    assert r.err("noroute") == "connect: Network is unreachable\n" and r.rc("noroute") == 1
