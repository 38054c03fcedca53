"""traceroute over the three-hop chain, beside Debian's traceroute: UDP and ICMP
probes, silent hops and lost probes (nftables drop rules in the routers),
unreachable hosts, the management files polled while a run goes on, the
probes on the wire, an ICMP flood that must not stretch the waits, and the
start-up errors."""
import re
import struct

from diagnet import run_chain
from inet import ones_sum
from obharness import emu

HOPS = ["198.51.100.2", "192.0.2.2", "203.0.113.2"]
HOP_LINE = r"^ ?(\d+)  (\S+)((?:  \d+\.\d{3} ms)+)$"

DROP_TIME_EXCEEDED = """
IN {ns} nft add table inet t
IN {ns} nft add chain inet t out '{{ type filter hook output priority 0; }}'
IN {ns} nft add rule inet t out icmp type time-exceeded {extra} drop
"""


def hop_addrs(text):
    """Hop number and first address of every hop line (ours and Debian's)."""
    return [(int(m.group(1)), m.group(2))
            for m in re.finditer(r"^ ?(\d+)  (\S+)", text, re.M)]


def test_paths_beside_debian_traceroute(tmp_path):
    r = run_chain(tmp_path, r"""
cap udp $OB traceroute -n 203.0.113.2
cap udpref traceroute.db -n 203.0.113.2
cap icmp $OB traceroute -n -I -q 2 203.0.113.2
cap icmpref traceroute.db -n -I -q 2 203.0.113.2
cap ttl $OB traceroute -n -l -f 2 -q 1 203.0.113.2
cap verbose $OB traceroute -n -v -m 1 -q 1 -t 16 203.0.113.2
cap nosum $OB traceroute -n -x -m 1 -q 1 -F 203.0.113.2
cap big $OB traceroute -n -m 3 -q 1 203.0.113.2 1400
start_dns
cap names $OB traceroute -q 1 server.test
cap multi $OB traceroute -n -q 1 -m 1 multi.test
""")
    out = r.out("udp")
    assert out.splitlines()[0] == \
        "traceroute to 203.0.113.2 (203.0.113.2), 30 hops max, 38 byte packets"
    lines = out.splitlines()[1:]
    assert [re.match(HOP_LINE, ln).group(2) for ln in lines] == HOPS, out
    assert all(len(re.findall(r"  \d+\.\d{3} ms", ln)) == 3 for ln in lines)
    assert hop_addrs(out) == hop_addrs(r.out("udpref")) == list(enumerate(HOPS, 1))
    assert r.rc("udp") == 0 and r.err("udp") == ""

    assert hop_addrs(r.out("icmp")) == hop_addrs(r.out("icmpref")) == list(enumerate(HOPS, 1))
    assert all(len(re.findall(r" ms", ln)) == 2 for ln in r.out("icmp").splitlines()[1:])

    # -f starts at the second hop; -l shows each answer's TTL
    ttl = r.out("ttl").splitlines()[1:]
    assert re.fullmatch(r" 2  192\.0\.2\.2  \d+\.\d{3} ms \(63\)", ttl[0]), ttl
    assert re.fullmatch(r" 3  203\.0\.113\.2  \d+\.\d{3} ms \(62\)", ttl[1]), ttl

    # -v dumps the probe: IP header with TOS 16 and length 38, the UDP header
    v = r.out("verbose")
    assert re.search(r"^ 1 \[ 38 bytes\n\t 4510 0026 [0-9a-f]{4} 0000 0111 [0-9a-f]{4} c633 6401\n"
                     r"\t cb00 7102 [0-9a-f]{4} 829b 0012 [0-9a-f]{4} 0101 0000\n"
                     r"\t 0000 0000 0000\]$", v, re.M), v
    assert re.search(r"^ 198\.51\.100\.2 66 bytes to 198\.51\.100\.1  \d+\.\d{3} ms$", v, re.M)

    assert r.err("nosum") == "traceroute: warning: ip checksums disabled\n"
    assert re.search(r"^ 1  198\.51\.100\.2  ", r.out("nosum"), re.M)
    assert ", 3 hops max, 1400 byte packets" in r.out("big")
    assert hop_addrs(r.out("big")) == list(enumerate(HOPS, 1))

    names = r.out("names").splitlines()
    assert names[0] == "traceroute to server.test (203.0.113.2), 30 hops max, 38 byte packets"
    assert re.fullmatch(r" 1  router\.test \(198\.51\.100\.2\)  \d+\.\d{3} ms", names[1]), names
    assert re.fullmatch(r" 2  192\.0\.2\.2 \(192\.0\.2\.2\)  \d+\.\d{3} ms", names[2]), names
    assert re.fullmatch(r"traceroute: warning: multi\.test has multiple addresses; using "
                        r"203\.0\.113\.[12]\n", r.err("multi")), r.err("multi")


def stats_block(hop, host, addr, code, times):
    return [f"hop: {hop}", f"HopHost: {host}", f"HopHostAddress: {addr}",
            f"HopErrorCode: {code}", f"HopRTTimes: {times}"]


def same_blocks(got, want):
    """Lines equal, except that answered probes may take a millisecond or
    two (under the emulator): "#" in WANT stands for a small number."""
    if len(got) != len(want):
        return False
    small = r"[0-5]"
    return all(re.fullmatch(re.escape(w).replace("\\#", small).replace("#", small), g)
               for g, w in zip(got, want))


def test_silent_hop_and_management_files(tmp_path):
    r = run_chain(tmp_path, DROP_TIME_EXCEEDED.format(ns="pS", extra="") + r"""
# a results file of an earlier run
printf '1\nResponseTime: 5 ms\nRouteHopsNumber:1\nhop: 9\nHopHost: old\nHopHostAddress: 10.9.9.9\nHopErrorCode: 0\nHopRTTimes: 1\n' > /var/TRStats
t0=$(date +%s%N)
$OB traceroute -D -n -q 2 -w 2 203.0.113.2 > $R/run.out 2> $R/run.err &
pid=$!
wait_file /var/TRPid; cp /var/TRPid $R/trpid; echo $pid > $R/realpid
for _ in $(seq 300); do [ "$(head -1 /var/TRStats 2>/dev/null)" = 1 ] && break; sleep 0.01; done
cp /var/TRStats $R/after1; ls /var > $R/varlist.mid
wait $pid; echo $? > $R/run.rc
echo $(( ($(date +%s%N) - t0) / 1000000 )) > $R/run.ms
cp /var/TRStats $R/final; ls /var > $R/varlist
# names in the file without -n; -q 5 keeps three times; -f 2 starts at hop 2
start_dns
cap named $OB traceroute -D -q 5 -w 2 -f 2 -m 2 203.0.113.2
cp /var/TRStats $R/named
""")
    out = r.file("run.out").splitlines()
    assert out[2] == " 2  * *", out
    assert re.fullmatch(r" 3  203\.0\.113\.2  \d+\.\d{3} ms  \d+\.\d{3} ms", out[3]), out
    assert r.file("run.rc").strip() == "0"
    assert 3900 <= int(r.file("run.ms")) <= 5500, r.file("run.ms")
    assert int(r.file("trpid")) == int(r.file("realpid"))
    assert "TRPid" in r.file("varlist.mid")

    mid = r.file("after1").splitlines()
    assert mid[:1] == ["1"] and mid[2] == "RouteHopsNumber:1", mid
    assert same_blocks(mid[3:], stats_block(1, "", "198.51.100.2", 0, "#,#")), mid

    final = r.file("final").splitlines()
    assert final[0] == "0" and final[2] == "RouteHopsNumber:3", final
    response = int(re.fullmatch(r"ResponseTime: (\d+) ms", final[1]).group(1))
    assert 4000 <= response <= 4100, final  # two silent probes of 2 s, quick answers
    assert same_blocks(final[3:], stats_block(1, "", "198.51.100.2", 0, "#,#") +
                       stats_block(2, "*", "*", 0, "0,0") +
                       stats_block(3, "", "203.0.113.2", 3, "#,#")), final
    assert "TRPid" not in r.file("varlist") and "TRStatsTmp" not in r.file("varlist")

    named = r.file("named").splitlines()
    assert named[:1] == ["0"] and named[2] == "RouteHopsNumber:1", named
    assert named[3:] == stats_block(2, "*", "*", 0, "0,0,0"), named
    assert r.out("named").splitlines()[1] == " 2  * * * * *"


def test_lost_probes_unreachable_hosts_and_floods(tmp_path):
    r = run_chain(tmp_path, DROP_TIME_EXCEEDED.format(ns="pR", extra="numgen inc mod 2 == 0") + r"""
cap lossy $OB traceroute -D -n -q 3 -w 2 -m 1 203.0.113.2
cp /var/TRStats $R/lossy.stats
IN pR nft flush ruleset
IN pS sysctl -qw net.ipv4.neigh.s1.retrans_time_ms=100 net.ipv4.neigh.s1.mcast_solicit=1
cap unreach $OB traceroute -D -n -w 3 203.0.113.99
cp /var/TRStats $R/unreach.stats
cap unreach1 $OB traceroute -n -q 1 -w 3 203.0.113.98
# ICMP from elsewhere every 5 ms: a silent probe still ends after its wait
IN pS nft add table inet t
IN pS nft add chain inet t out '{ type filter hook output priority 0; }'
IN pS nft add rule inet t out icmp type time-exceeded drop
ip netns exec pB ping -q -i 0.005 -w 20 198.51.100.1 > /dev/null 2>&1 &
fp=$!
sleep 0.3
cap flood $OB traceroute -n -q 1 -w 2 -m 2 203.0.113.2
cap floodv $OB traceroute -v -n -q 1 -w 2 -m 2 203.0.113.2
cap floodping $OB ping -c 2 198.51.100.2
kill $fp; wait
""")
    # a probe lost between two answers does not hide the router
    lossy = r.out("lossy").splitlines()[1]
    assert lossy.count(" *") in (1, 2) and "198.51.100.2" in lossy, lossy
    stats = r.file("lossy.stats").splitlines()
    assert stats[3:6] == ["hop: 1", "HopHost: ", "HopHostAddress: 198.51.100.2"], stats

    un = r.out("unreach").splitlines()
    assert len(un) == 4, un
    assert un[3].startswith(" 3  192.0.2.2  ") and un[3].count(" !H") >= 2, un
    assert r.rc("unreach") == 0
    ust = r.file("unreach.stats").splitlines()
    assert ust[2] == "RouteHopsNumber:3" and ust[-5:-1] == \
        ["hop: 3", "HopHost: ", "HopHostAddress: 192.0.2.2", "HopErrorCode: 1"], ust
    un1 = r.out("unreach1").splitlines()
    assert len(un1) == 4 and un1[3].endswith(" !H"), un1

    assert r.out("flood").splitlines()[2] == " 2  *", r.out("flood")
    assert 1900 <= r.ms("flood") <= 3000, (r.ms("flood"), r.out("flood"))
    # -v describes what is not an answer: here the echo requests from the server
    assert re.search(r"^64 bytes from 203\.0\.113\.2 to 198\.51\.100\.1: icmp type 8 \(Echo\) "
                     r"code 0\n 4: x[0-9a-f]{8}\n 8: x[0-9a-f]{8}\n", r.out("floodv"), re.M)
    assert "2 packets transmitted, 2 packets received, 0% packet loss" in r.out("floodping")
    assert r.err("floodping") == ""


def udp_ok(pkt):
    src, dst = pkt[12:16], pkt[16:20]
    udp = pkt[20:]
    pseudo = src + dst + struct.pack(">BBH", 0, 17, len(udp))
    return ones_sum(pseudo + udp) == 0xFFFF


def test_probes_on_the_wire(tmp_path):
    r = run_chain(tmp_path, r"""
bg_helper cap pR $PY $HERE/capture.py r0 $R/wire 4 v4
$OB traceroute -n -q 2 -m 2 203.0.113.2 > /dev/null & p=$!; echo $p > $R/udp.pid; wait $p
$OB traceroute -n -I -q 2 -m 2 203.0.113.2 > /dev/null & p=$!; echo $p > $R/icmp.pid; wait $p
$OB ping -c 2 -s 20 198.51.100.2 > /dev/null & p=$!; echo $p > $R/ping.pid; wait $p
wait
""")
    pkts = [bytes.fromhex(ln) for ln in r.file("wire").split()]
    mine = [p for p in pkts if p[12:16] == bytes([198, 51, 100, 1])]
    udp = [p for p in mine if p[9] == 17]
    icmp = [p for p in mine if p[9] == 1]

    ident = (int(r.file("udp.pid")) | 0x8000) & 0xFFFF
    assert [p[8] for p in udp] == [1, 1, 2, 2]
    assert [struct.unpack(">HH", p[20:24]) for p in udp] == \
        [(ident, 33434 + s) for s in (1, 2, 3, 4)]
    for s, p in enumerate(udp, 1):
        assert len(p) == 38 and struct.unpack(">H", p[2:4])[0] == 38
        assert struct.unpack(">H", p[4:6])[0] == (ident + s) & 0xFFFF
        assert struct.unpack(">H", p[24:26])[0] == 18 and udp_ok(p), p.hex()
        assert p[28:38] == bytes([s, p[8]]) + bytes(8)
        assert ones_sum(p[:20]) == 0xFFFF

    echo = [p for p in icmp if p[20] == 8]
    ident_i = (int(r.file("icmp.pid")) | 0x8000) & 0xFFFF
    trace = [p for p in echo if struct.unpack(">H", p[24:26])[0] == ident_i]
    assert [(p[8], struct.unpack(">H", p[26:28])[0]) for p in trace] == \
        [(1, 1), (1, 2), (2, 3), (2, 4)]
    assert all(ones_sum(p[20:]) == 0xFFFF for p in trace)

    pid = int(r.file("ping.pid")) & 0xFFFF
    pings = [p for p in echo if struct.unpack(">H", p[24:26])[0] == pid]
    assert [struct.unpack(">H", p[26:28])[0] for p in pings] == [0, 1]
    assert all(len(p) == 20 + 8 + 20 and ones_sum(p[20:]) == 0xFFFF for p in pings)


def test_start_up_errors(tmp_path):
    r = run_chain(tmp_path, r"""
cap m0 $OB traceroute -m 0 x
cap q0 $OB traceroute -q 0 x
cap w1 $OB traceroute -w 1 x
cap port $OB traceroute -p 65536 x
cap first $OB traceroute -f 5 -m 3 x
cap gw9 $OB traceroute $(for i in 1 2 3 4 5 6 7 8 9; do printf -- '-g 192.0.2.%d ' $i; done) 203.0.113.2
cap len $OB traceroute 203.0.113.2 37
cap len2 $OB traceroute 203.0.113.2 32769
cap args $OB traceroute
cap args3 $OB traceroute a 40 b
cap nobody setpriv --reuid=65534 --regid=65534 --clear-groups $OB traceroute -s 198.51.100.1 x
cap nobody2 setpriv --reuid=65534 --regid=65534 --clear-groups $OB traceroute -n -m 1 203.0.113.2
cap noif $OB traceroute -i nosuch0 203.0.113.2
cap notonif $OB traceroute -n -i c0 -s 127.0.0.1 203.0.113.2
cap onif $OB traceroute -n -i c0 -s 198.51.100.1 -m 1 -q 1 203.0.113.2
cap gw $OB traceroute -n -g 198.51.100.2 -m 1 -q 1 203.0.113.2
start_dns
cap badhost $OB traceroute nosuch.test
""")
    for name, text in (("m0", "number 0 is not in 1..255 range"),
                       ("q0", "number 0 is not in 1..2147483647 range"),
                       ("w1", "number 1 is not in 2..86400 range"),
                       ("first", "first ttl (5) may not be greater than max ttl (3)"),
                       ("gw9", "no more than 8 gateways"),
                       ("len", "number 37 is not in 38..32768 range"),
                       ("len2", "number 32769 is not in 38..32768 range"),
                       ("nobody", "-s 198.51.100.1: permission denied"),
                       ("noif", "can't find interface nosuch0"),
                       ("notonif", "127.0.0.1 is not on interface c0")):
        assert r.err(name) == f"traceroute: {text}\n", (name, r.err(name))
        assert r.rc(name) == 1 and r.out(name) == "", name
    assert r.rc("port") == 1 and "65536" in r.err("port")
    for name in ("args", "args3"):
        assert r.rc(name) == 1 and "Usage: traceroute" in r.err(name)
    assert r.rc("nobody2") == 1 and r.err("nobody2").startswith("traceroute: socket: ")
    assert r.out("onif").startswith(
        "traceroute to 203.0.113.2 (203.0.113.2) from 198.51.100.1, 1 hops max, 38 byte")
    assert re.search(r"^ 1  198\.51\.100\.2  \d+\.\d{3} ms$", r.out("onif"), re.M)
    if emu():
        # qemu-mips (7.2) does not pass IP_OPTIONS on
        assert r.err("gw") == "traceroute: IP_OPTIONS: Protocol not available\n"
    else:
        assert ", 1 hops max, 46 byte packets" in r.out("gw") and r.rc("gw") == 0
    assert r.err("badhost").startswith("traceroute: bad host nosuch.test")
    assert r.rc("badhost") == 1
