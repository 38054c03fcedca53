"""ping and ping6 in the namespace chain, beside iputils ping where the formats
agree: replies, summaries, duplicates, loss, the management files polled
while a run goes on, and bad input."""
import re

from diagnet import match_all, run_chain
from obharness import emu

REPLY4 = r"64 bytes from 203\.0\.113\.2: seq=(\d+) ttl=62 time=(\d+)\.(\d{3}) ms"


def summary_numbers(text):
    m = re.search(r"^(\d+) packets transmitted, (\d+) packets received, (?:(\d+) duplicates, )?"
                  r"(\d+)% packet loss$", text, re.M)
    assert m, text
    return tuple(int(x) if x else 0 for x in m.groups())


def test_replies_and_summaries_beside_iputils(tmp_path):
    r = run_chain(tmp_path, r"""
cap v4 $OB ping -c 3 203.0.113.2
cap iputils ping -n -c 3 203.0.113.2
cap v6 $OB ping6 -c 2 2001:db8:2::2
cap v6lit4 $OB ping6 -c 1 198.51.100.2
cap small $OB ping -c 2 -s 2 198.51.100.2
cap quiet $OB ping -q -c 2 198.51.100.2
cap src $OB ping -c 1 -I 198.51.100.1 203.0.113.2
cap dev $OB ping6 -c 1 -I c0 2001:db8:1::2
""")
    out = r.out("v4")
    assert out.startswith("PING 203.0.113.2 (203.0.113.2): 56 data bytes\n")
    seqs = [int(m.group(1)) for m in match_all(REPLY4, out)]
    assert seqs == [0, 1, 2], out
    assert "\n--- 203.0.113.2 ping statistics ---\n" in out
    assert summary_numbers(out) == (3, 3, 0, 0)
    assert re.search(r"^round-trip min/avg/max = (\d+\.\d{3})/(\d+\.\d{3})/(\d+\.\d{3}) ms$",
                     out, re.M)
    assert r.rc("v4") == 0
    # iputils sees the same path: two routers, so ttl 62, nothing lost
    assert re.search(r"ttl=62 ", r.out("iputils")), r.out("iputils")
    assert "3 received, 0% packet loss" in r.out("iputils")

    out6 = r.out("v6")
    assert len(match_all(r"64 bytes from 2001:db8:2::2: seq=[01] ttl=62 time=\d+\.\d{3} ms",
                         out6)) == 2, out6
    assert summary_numbers(out6) == (2, 2, 0, 0) and r.rc("v6") == 0
    # ping6 with an IPv4 literal runs the IPv4 engine
    assert re.search(r"^64 bytes from 198\.51\.100\.2: seq=0 ttl=64 time=", r.out("v6lit4"), re.M)

    small = r.out("small")
    assert small.startswith("PING 198.51.100.2 (198.51.100.2): 2 data bytes\n")
    assert len(match_all(r"10 bytes from 198\.51\.100\.2: seq=[01] ttl=64", small)) == 2, small
    assert "round-trip" not in small and r.rc("small") == 0

    quiet = r.out("quiet")
    assert "bytes from" not in quiet and summary_numbers(quiet) == (2, 2, 0, 0)

    assert r.out("src").startswith("PING 203.0.113.2 (203.0.113.2) from 198.51.100.1: 56 data")
    if emu():
        # qemu-mips (7.2) refuses IP_MULTICAST_IF whatever its form
        assert r.err("src") == "ping: can't set multicast source interface\n"
    else:
        assert r.rc("src") == 0 and "64 bytes from 203.0.113.2" in r.out("src"), r.err("src")
    assert r.rc("dev") == 0, r.err("dev")
    assert "64 bytes from 2001:db8:1::2: seq=0 ttl=64" in r.out("dev")


def test_silence_loss_duplicates_and_stray_replies(tmp_path):
    r = run_chain(tmp_path, r"""
IN pB sysctl -qw net.ipv4.icmp_echo_ignore_all=1
cap silent $OB ping -c 2 -W 1 203.0.113.2
bg_helper dup pB $PY $HERE/echo_responder.py dup; cap dup $OB ping -c 3 203.0.113.2
kill $!; wait $! 2>/dev/null
bg_helper drop pB $PY $HERE/echo_responder.py drop1; cap drop $OB ping -c 3 -W 1 203.0.113.2
cap dropref ping -n -c 3 -W 1 203.0.113.2
kill $!; wait $! 2>/dev/null
bg_helper wrong pB $PY $HERE/echo_responder.py wrongid; cap wrong $OB ping -c 2 203.0.113.2
kill $!; wait $! 2>/dev/null
""")
    silent = r.out("silent")
    assert summary_numbers(silent) == (2, 0, 0, 100)
    assert "round-trip" not in silent and r.rc("silent") == 1
    # one second between the requests, one second of final wait
    assert 1700 <= r.ms("silent") <= 2600, r.ms("silent")

    dup = r.out("dup")
    assert len(re.findall(r"^64 bytes from 203\.0\.113\.2: seq=\d ttl=62 time=.* \(DUP!\)$",
                          dup, re.M)) >= 1, dup
    # the third reply ends the run before its duplicate can come
    assert summary_numbers(dup)[:2] == (3, 3) and summary_numbers(dup)[2] in (2, 3), dup
    assert summary_numbers(dup)[3] == 0 and r.rc("dup") == 0

    drop = r.out("drop")
    assert [int(m.group(1)) for m in match_all(r"64 bytes from \S+: seq=(\d) .*", drop)] == [0, 2]
    assert summary_numbers(drop) == (3, 2, 0, 33)
    assert "3 packets transmitted, 2 received, 33" in r.out("dropref")

    wrong = r.out("wrong")
    assert summary_numbers(wrong) == (2, 2, 0, 0), wrong
    assert "DUP" not in wrong and r.err("wrong") == ""


STATS = (r"0\nHost = 203\.0\.113\.2\nSent = (\d+)\nReceive = (\d+)\nLost = (\d+)\n"
         r"Min = \d+\.\d{3} ms\nMax = \d+\.\d{3} ms\nAverage = \d+\.\d{3} ms\n")


def test_management_files_polled_and_stopped(tmp_path):
    r = run_chain(tmp_path, r"""
$OB ping -q -w -c 0 203.0.113.2 > $R/run.out 2>&1 &
pid=$!
wait_file /var/pingStats
for i in 1 2 3 4 5 6; do cp /var/pingStats $R/poll$i; sleep 0.5; done
cp /var/pingPid $R/pidfile; echo $pid > $R/realpid
kill -INT "$(cat /var/pingPid)"
wait $pid; echo $? > $R/run.rc
cp /var/pingStats $R/final; ls /var > $R/varlist
# nobody answers: the figures of a run without round trips
IN pB sysctl -qw net.ipv4.icmp_echo_ignore_all=1
cap none $OB ping -q -w -c 1 -W 1 203.0.113.2
cp /var/pingStats $R/none.stats
IN pB sysctl -qw net.ipv4.icmp_echo_ignore_all=0
rm -f /var/pingStats
start_dns
cap bad $OB ping -w -c 1 nosuch.test
ls /var > $R/varlist.bad
cap name $OB ping -c 1 server.test
""")
    polls = [r.file(f"poll{i}") for i in range(1, 7)]
    sent_seen = []
    for text in polls:
        m = re.fullmatch(STATS, text)
        assert m, text
        sent, received, lost = map(int, m.groups())
        # a poller sees the requests sent so far and the loss so far
        assert received <= sent and lost == (sent - received) * 100 // sent
        sent_seen.append(sent)
    assert sent_seen == sorted(sent_seen) and sent_seen[-1] > sent_seen[0], sent_seen
    assert int(r.file("pidfile")) == int(r.file("realpid")) % 65536
    assert r.file("run.rc").strip() == "0"
    final = r.file("final").splitlines()
    assert final[0] == "1" and final[1] == "Host = 203.0.113.2", final
    n = int(final[2].split(" = ")[1])
    assert n >= 3 and final[3] == f"Receive = {n}" and final[4] == "Lost = 0", final
    assert all(re.fullmatch(rf"{k} = \d+\.\d{{3}} ms", ln)
               for k, ln in zip(("Min", "Max", "Average"), final[5:8])) and len(final) == 8
    assert "pingPid" not in r.file("varlist") and "pingStats" in r.file("varlist")
    # -q: no reply lines, but the file was rewritten after every reply
    assert f"{n} packets transmitted, {n} packets received, 0% packet loss" in r.file("run.out")
    assert "bytes from" not in r.file("run.out")

    assert r.file("none.stats") == ("1\nHost = 203.0.113.2\nSent = 1\nReceive = 0\nLost = 100\n"
                                    "Min = 0.000 ms\nMax = 0.000 ms\nAverage = 0.000 ms\n")
    assert r.out("none").count("\n") == 4 and r.rc("none") == 1

    assert r.err("bad") == "ping: bad address 'nosuch.test'\n" and r.rc("bad") == 1
    assert "ping" not in r.file("varlist.bad")
    assert r.out("name").startswith("PING server.test (2001:db8:2::2): 56 data bytes\n")
    assert r.rc("name") == 0


def test_bad_input(tmp_path):
    r = run_chain(tmp_path, r"""
cap usage $OB ping
cap qv $OB ping -q -v 127.0.0.1
cap count $OB ping -c 1x 127.0.0.1
cap size $OB ping -s 65536 127.0.0.1
cap noif $OB ping -i nosuch0 127.0.0.1
cap longif $OB ping -i abcdefghijklmnopq 127.0.0.1
cap noaddr $OB ping -c 1 -i lo 127.0.0.1
ip link add d0 type veth peer name d1; ip link set d0 up
cap ifnoaddr $OB ping -i d0 127.0.0.1
cap badsrc $OB ping -I 1.2.3.400 127.0.0.1
cap nodns4 $OB ping -c 1 203.0.113.256
cap nodns6 $OB ping6 -c 1 2001:db8::2::1
cap nobody setpriv --reuid=65534 --regid=65534 --clear-groups $OB ping -c 1 127.0.0.1
$PY $SRC/tests/net/dns_hostile.py $R/dns.log $R/hostile.ready &
wait_file $R/hostile.ready
cap pastend $OB ping -c 1 pastend.test
cap wrongid $OB ping -c 1 wrongid.test
""")
    for name in ("usage", "qv"):
        assert r.rc(name) == 1 and "Usage: ping" in r.err(name), r.err(name)
    assert r.rc("count") == 1 and "invalid number '1x'" in r.err("count")
    assert r.rc("size") == 1 and "65536" in r.err("size")
    for name in ("noif", "longif", "ifnoaddr"):
        assert r.out(name) == "Interface not get address yet" and r.rc(name) == 1, name
    assert r.rc("noaddr") == 0 and "64 bytes from 127.0.0.1" in r.out("noaddr")
    assert r.err("badsrc") == "ping: bad address '1.2.3.400'\n" and r.rc("badsrc") == 1
    assert r.err("nodns4") == "ping: bad address '203.0.113.256'\n" and r.rc("nodns4") == 1
    assert r.err("nodns6") == "ping6: bad address '2001:db8::2::1'\n"
    assert r.err("nobody") == "ping: permission denied. (are you root?)\n"
    assert r.rc("nobody") == 1
    for name in ("pastend", "wrongid"):
        assert r.err(name) == f"ping: bad address '{name}.test'\n" and r.rc(name) == 1
    # no DNS service at all: the lookups give up within their own time-outs
    assert r.ms("nodns4") < 20000
