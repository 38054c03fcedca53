"""netstat: real sockets of every kind in a namespace, against iproute2's ss
and net-tools; crafted /proc/net tables for the bogus and missing cases."""
import re
import subprocess
import time

import pytest

from ncns import BIG_ENDIAN_TARGET, EMULATED, PY, fakenet
from obharness import native

LONG = "/tmp/" + "p" * 90  # a unix path near the 108-byte limit

# The tables of the host's kernel: left to the native runs (see ncns).
host_tables = pytest.mark.native_only


def kernel_word(dotted):
    """An IPv4 address as the target's kernel prints it: a host-order word."""
    b = bytes(int(x) for x in dotted.split("."))
    return (b if BIG_ENDIAN_TARGET else b[::-1]).hex().upper()


# SOCK_STREAM of the target (MIPS numbers its socket types differently)
SOCK_STREAM_TARGET = 2 if EMULATED else 1

SOCKETS = r"""
import os, socket, sys
keep = []
def tcp(fam, host, port):
    s = socket.socket(fam); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port)); s.listen(); keep.append(s); return s
l4 = tcp(socket.AF_INET, "127.0.0.1", 4000)
l6 = tcp(socket.AF_INET6, "::1", 4001)
tcp(socket.AF_INET, "0.0.0.0", 21)
c = socket.create_connection(("127.0.0.1", 4000)); keep += [c, l4.accept()[0]]
c6 = socket.create_connection(("::1", 4001)); keep += [c6, l6.accept()[0]]
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", 5000)); keep.append(u)
uc = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); uc.bind(("127.0.0.1", 5001))
uc.connect(("127.0.0.1", 5000)); keep.append(uc)
u6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); u6.bind(("::1", 5002)); keep.append(u6)
r = socket.socket(socket.AF_INET, socket.SOCK_RAW, 253); keep.append(r)
path = sys.argv[1]
for p in (path, path + "d"):
    if os.path.exists(p): os.unlink(p)
x = socket.socket(socket.AF_UNIX); x.bind(path); x.listen(); keep.append(x)
xd = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); xd.bind(path + "d"); keep.append(xd)
keep += socket.socketpair()
print("ready", flush=True)
sys.stdin.read()
for p in (path, path + "d"): os.unlink(p)
"""


@pytest.fixture
def sockets(ns):
    p = subprocess.Popen(ns.cmd([PY, "-c", SOCKETS, LONG]), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    try:
        assert p.stdout.readline() == b"ready\n"
        yield ns
    finally:
        p.stdin.close()
        p.wait(timeout=10)


def rows(text, proto):
    return [ln.split() for ln in text.splitlines() if ln.startswith(proto + " ")]


@host_tables
def test_tcp_and_udp_rows_match_ss(sockets):
    ns = sockets
    r = ns.ob("netstat", "-tn")
    assert (r.returncode, r.stderr) == (0, b"")
    text = r.stdout.decode()
    assert text.startswith("Active Internet connections (w/o servers)\n"
                           "Proto Recv-Q Send-Q Local Address           Foreign Address         "
                           "State\n")
    ours = sorted((x[3], x[4]) for x in rows(text, "tcp"))
    ss = sorted((a.replace("[", "").replace("]", ""), b.replace("[", "").replace("]", ""))
                for a, b in re.findall(r"ESTAB\s+\d+\s+\d+\s+(\S+)\s+(\S+)", ns.out("ss -Htn")))
    assert ours == ss and len(ours) == 4
    assert all(x[5] == "ESTABLISHED" for x in rows(text, "tcp"))

    lt = ns.ob("netstat", "-ltn").stdout.decode()
    assert lt.startswith("Active Internet connections (only servers)\n")
    assert sorted((x[3], x[4], x[5]) for x in rows(lt, "tcp")) == [
        ("0.0.0.0:21", "0.0.0.0:*", "LISTEN"), ("127.0.0.1:4000", "0.0.0.0:*", "LISTEN"),
        ("::1:4001", ":::*", "LISTEN")]
    # the exact row form
    assert re.search(r"\ntcp   [ \d]{6}      0 127\.0\.0\.1:4000          0\.0\.0\.0:\* {15}"
                     r"LISTEN      \n", lt)

    ua = ns.ob("netstat", "-uan").stdout.decode()
    assert ua.startswith("Active Internet connections (servers and established)\n")
    assert sorted((x[3], x[4]) + tuple(x[5:]) for x in rows(ua, "udp")) == [
        ("0.0.0.0:5000", "0.0.0.0:*"), ("127.0.0.1:5001", "127.0.0.1:5000", "ESTABLISHED"),
        ("::1:5002", ":::*")]
    w = ns.ob("netstat", "-wan").stdout.decode()
    assert [(x[3], x[4], x[5]) for x in rows(w, "raw")] == [("0.0.0.0:253", "0.0.0.0:*", "7")]


@host_tables
def test_unix_rows_match_ss(sockets):
    ns = sockets
    text = ns.ob("netstat", "-xa").stdout.decode()
    assert text.startswith("Active UNIX domain sockets (servers and established)\n"
                           "Proto RefCnt Flags       Type       State         I-Node Path\n")
    ours = {}
    for ln in text.splitlines()[2:]:
        m = re.match(r"unix  (\d+) +(\[ [A-Z ]*\]) +(\w+) +(\w*) +(\d+) ?(.*)$", ln)
        assert m, ln
        ours[int(m.group(5))] = m.groups()
    listener = [v for v in ours.values() if v[5] == LONG]
    assert len(listener) == 1 and listener[0][1:4] == ("[ ACC ]", "STREAM", "LISTENING")
    dgram = [v for v in ours.values() if v[5] == LONG + "d"]
    assert len(dgram) == 1 and dgram[0][2] == "DGRAM"
    # the inodes and paths ss sees are those we show
    ss = {}
    for ln in ns.out("ss -Hxa").splitlines():
        f = ln.split()
        ss[int(f[5])] = f[4] if f[4] != "*" else ""
    assert {i: v[5] for i, v in ours.items()} == ss
    # without -a, the listener is left out
    assert LONG + "\n" not in ns.ob("netstat", "-x").stdout.decode()


@host_tables
def test_names_and_services_without_n(sockets):
    text = sockets.ob("netstat", "-lt").stdout.decode()
    assert re.search(r"\ntcp +0 +0 0\.0\.0\.0:ftp +0\.0\.0\.0:\* +LISTEN", text)
    assert re.search(r"\ntcp +0 +0 localhost:4000 +0\.0\.0\.0:\* +LISTEN", text)


@host_tables
def test_wide_columns(sockets):
    text = sockets.ob("netstat", "-ltnW").stdout.decode()
    assert "\nProto Recv-Q Send-Q " + "Local Address".ljust(51) + " " + \
        "Foreign Address".ljust(51) + " State\n" in text
    assert "\ntcp        0      0 " + "127.0.0.1:4000".ljust(51) + " " + \
        "0.0.0.0:*".ljust(51) + " LISTEN      \n" in text


def test_bogus_lines_and_missing_tables(ns, tmp_path):
    header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt\n"
    (tmp_path / "tcp").write_text(
        header + f"   0: {kernel_word('127.0.0.1')}:0FA0 00000000:0000 0A 00000005:00000007 00:00000000 00000000"
                 "     0        0 7172 1\n" + "   1: 0100007F:0FA0 0A\n")
    (tmp_path / "unix").write_text("Num       RefCount Protocol Flags    Type St Inode Path\n"
                                   f"0000000000000000: 00000002 00000000 00010000 "
                                   f"{SOCK_STREAM_TARGET:04X} 01 777 "
                                   "/x y\n" + "bogus\n")
    (tmp_path / "udp").write_text(header)
    r = ns.ob_with(fakenet(tmp_path), "netstat", "-an")
    assert r.returncode == 0
    assert r.stderr.decode().splitlines() == [
        "netstat: warning, got bogus tcp line",
        "netstat: no support for 'AF INET6 (tcp)' on this system",
        "netstat: no support for 'AF INET6 (udp)' on this system",
        "netstat: no support for 'AF INET (raw)' on this system",
        "netstat: no support for 'AF INET6 (raw)' on this system",
        "netstat: got bogus unix line 'bogus'"]
    out = r.stdout.decode()
    # the queues in their order: receive, then transmit
    assert "\ntcp        7      5 127.0.0.1:4000          0.0.0.0:*               LISTEN      \n" \
        in out
    assert out.endswith("unix  2      [ ACC ]     STREAM     LISTENING        777 /x y\n")


def test_routes(topo):
    topo.out("ip route add 192.0.2.0/24 via 198.51.100.254")
    r = topo.ob("netstat", "-rn")
    assert r.returncode == 0
    lines = r.stdout.decode().splitlines()
    assert lines[1] == ("Destination     Gateway         Genmask         Flags   MSS Window  irtt "
                        "Iface")
    assert lines == topo.out("netstat -rn").splitlines()
    e = topo.ob("netstat", "-rne").stdout.decode().splitlines()
    assert e == topo.ob("route", "-n").stdout.decode().splitlines()


@host_tables
def test_many_sockets(ns):
    n = 3000
    script = (f"import socket,sys\nks=[]\nfor i in range({n}):\n"
              " s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('127.0.0.1',0));"
              " ks.append(s)\nprint('ready',flush=True)\nsys.stdin.read()\n")
    p = subprocess.Popen(ns.cmd([PY, "-c", script]), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    try:
        assert p.stdout.readline() == b"ready\n"
        t = time.monotonic()
        r = ns.ob("netstat", "-uan")
        elapsed = time.monotonic() - t
        assert r.returncode == 0
        assert len(rows(r.stdout.decode(), "udp")) == n
        if native():
            assert elapsed < 2
    finally:
        p.stdin.close()
        p.wait(timeout=30)
