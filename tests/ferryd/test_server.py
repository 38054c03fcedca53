"""Daemon and inetd mode, the session cap, the access rules, time-outs,
signals, the status log and the session register."""
import os
import select
import signal
import socket
import subprocess
import time

import pytest

from obharness import wait_for

pytestmark = pytest.mark.native_only


def fds(pid):
    return sorted(os.listdir(f"/proc/{pid}/fd"), key=int)


def test_session_cap_and_descriptors(srv):
    d = srv.start()
    parent = srv.sessions()
    assert len(parent) == 1
    base = len(fds(parent[0]))
    clients = [srv.raw() for _ in range(15)]
    assert all(c.greeting.startswith("220") for c in clients)
    with srv.ns():
        s = socket.create_connection(("127.0.0.1", 21), timeout=2)
        s.settimeout(2)
        assert s.recv(100) == b""
        s.close()
    # a session holds only its own connection: fds 0-2 and its files
    sess = [p for p in srv.sessions() if p != parent[0]]
    assert len(sess) == 15
    for p in sess[:3]:
        sockets = [f for f in fds(p) if os.readlink(f"/proc/{p}/fd/{f}").startswith("socket:")]
        assert len(sockets) == 2, sockets  # fd 0 and 2, the same connection
    clients[0].cmd("QUIT")
    assert clients[0].eof()
    # once the session has ended, the daemon reaps it before its next accept
    assert wait_for(lambda: len(srv.sessions()) == 15)
    c = srv.raw()
    assert c.greeting.startswith("220")
    for cl in clients[1:] + [c]:
        cl.close()
    assert wait_for(lambda: len(srv.sessions()) == 1)
    # the parent closes its copies as it reaps
    assert wait_for(lambda: len(fds(parent[0])) == base), fds(parent[0])
    assert d.poll() is None


# IPv6 peers: by br0's prefixes, and link-local ones by the interface they
# came in on (the same address fe80::2 from the LAN and from the WAN side)
def listen_overflows(world):
    lines = world.tool("grep TcpExt: /proc/net/netstat").stdout.decode().splitlines()
    return int(dict(zip(lines[0].split(), lines[1].split()))["ListenOverflows"])


def test_a_burst_of_clients_waits_in_the_queue(srv):
    """Fifteen clients at once, while the daemon cannot accept: the kernel
    queues every one of them (none has to retry), and all are greeted."""
    srv.start()
    parent = srv.sessions()[0]
    before = listen_overflows(srv)
    os.kill(parent, signal.SIGSTOP)
    try:
        with srv.ns():
            socks = []
            for _ in range(15):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", 21))
                socks.append(s)
        pending, deadline = list(socks), time.monotonic() + 5
        while pending and time.monotonic() < deadline:
            _, ready, _ = select.select([], pending, [], 0.1)
            pending = [s for s in pending if s not in ready]
        assert listen_overflows(srv) == before
    finally:
        os.kill(parent, signal.SIGCONT)
    for s in socks:
        s.setblocking(True)
        s.settimeout(5)
        assert s.recv(100).startswith(b"220 ")
        s.close()


ACL_CASES = [
    ("1 1 0 1 1 1 1 1", {"lan": False, "wan": True, "lan6": False, "lanll": False, "wanll": True}),
    ("1 1 1 0 1 1 1 1", {"lan": True, "wan": False, "lan6": True, "lanll": True, "wanll": False}),
    (None, {"lan": True, "wan": True, "lan6": True, "lanll": True, "wanll": True}),
]


@pytest.mark.parametrize("acl,expect", ACL_CASES)
def test_access_rules_for_lan_and_wan(srv, acl, expect):
    srv.start(acl=acl)
    for who, host, peer in (("lan", "192.168.1.1", srv.lan), ("wan", "10.9.0.1", srv.wan),
                            ("lan6", "fd00:1::1", srv.lan), ("lanll", "fe80::1%eth0", srv.lan),
                            ("wanll", "fe80::1%eth0", srv.wan)):
        c = srv.raw(host, peer=peer)
        if expect[who]:
            assert c.greeting.startswith("220"), who
        else:
            assert c.greeting is None, who
        c.close()
    if expect["lan6"]:
        r = srv.tool("curl -sg --list-only ftp://ftpu:pw@[fd00:1::1]/", peer=srv.lan)
        assert r.returncode == 0 and b"usb1_1" in r.stdout


def test_control_timeout_frees_the_slot(srv):
    srv.start('CONTROL_TIMEOUT="1"')
    c = srv.raw()
    c.login()
    assert wait_for(lambda: len(srv.register()) == 1)
    t0 = time.monotonic()
    assert c.reply() == "421 Kicked from the server due to control connection timeout.\r\n"
    assert c.eof()
    assert time.monotonic() - t0 < 5
    assert srv.register() == []


def test_kill_leaves_no_stale_record_and_term_logs_out(srv):
    srv.start()
    a, b = srv.raw(), srv.raw()
    a.login()
    b.login("lanu")
    assert wait_for(lambda: len(srv.register()) == 2)
    recs = srv.register()
    assert [u for _, u, _ in recs] == ["ftpu", "lanu"]
    os.kill(recs[0][0], signal.SIGKILL)
    assert wait_for(lambda: [u for _, u, _ in srv.register()] == ["lanu"])
    # the freed first slot is reused by the next login
    c = srv.raw()
    c.login()
    assert wait_for(lambda: [u for _, u, _ in srv.register()] == ["ftpu", "lanu"])
    data = srv.read("/var/run/ferrydutmp", binary=True)
    assert len(data) == 2 * 336
    os.kill(recs[1][0], signal.SIGTERM)
    assert b.eof()
    assert wait_for(lambda: [u for _, u, _ in srv.register()] == ["ftpu"])
    assert "quit" in srv.status_log()


def test_hup_reloads_global_keys_only(srv):
    srv.start('QUIT_MSG="old"\nHELLO_STRING="hello"\nLOGFILE="/var/hup.log"',
              extra='user lanu {\nQUIT_MSG="mine"\n}\n')
    a = srv.raw()
    a.login()
    b = srv.raw()
    b.login("lanu")
    assert wait_for(lambda: len(srv.register()) == 2)
    # a planted file inside the user's tree is never the one reloaded
    os.makedirs(srv.path("/mnt/var"), exist_ok=True)
    with open(srv.path("/mnt/var/ferryd.conf"), "w") as f:
        f.write('global {\nQUIT_MSG="planted"\n}\n')
    srv.conf('QUIT_MSG="see HELLO_STRING"\nHELLO_STRING="hello"\nLOGFILE="/var/hup.log"',
             extra='user lanu {\nQUIT_MSG="changed"\n}\n')
    for pid, _, _ in srv.register():
        os.kill(pid, signal.SIGHUP)
    assert a.cmd("NOOP") == "200 OK\r\n"
    assert b.cmd("NOOP") == "200 OK\r\n"
    assert wait_for(lambda: srv.read("/var/hup.log").count("Caught HUP signal.") == 2)
    assert a.cmd("QUIT") == "221 see HELLO_STRING\r\n"
    assert b.cmd("QUIT") == "221 mine\r\n"
    # the key match is exact: HELLO_STRING kept its value
    c = srv.raw()
    assert c.greeting == "220 hello\r\n"


def test_long_configuration_lines_are_read_whole(world, srv):
    """A line longer than any read buffer is one line: its tail never becomes
    a setting of its own, and a reload keeps a value it cannot take."""
    head = 'HELLO_STRING="'
    long_hello = head + "A" * (511 - len(head)) + 'QUIT_MSG="pwned"'
    c, p = world.inetd(long_hello)
    assert c.reply().startswith("220 AAAA")
    assert c.cmd("QUIT") == "221 \r\n"
    assert p.wait(timeout=10) == 0
    reason = "maintenance " + "x" * 600
    srv.start(f'DENY_LOGIN="{reason}"\nLOGFILE="/var/deny.log"')
    c = srv.raw()
    assert wait_for(lambda: len(session_pids(srv)) == 1)
    pid = session_pids(srv)
    os.kill(pid[0], signal.SIGHUP)
    assert c.cmd("NOOP") == "503 USER expected.\r\n"
    assert wait_for(lambda: "Caught HUP signal." in srv.read("/var/deny.log"))
    assert c.login().startswith("421-Server disabled.\r\n421 Reason: maintenance xxx")
    assert c.eof()


def session_pids(srv):
    """Pids of the sessions: ferryd processes whose parent is the daemon."""
    pids = srv.sessions()
    return [p for p in pids if _ppid(p) in pids]


def _ppid(pid):
    try:
        return int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return -1


def test_accept_pauses_when_descriptors_run_out(srv):
    """With no descriptor left for a new connection the daemon does not spin:
    it pauses, and serves the waiting client once it can."""
    srv.start()
    parent = srv.sessions()[0]
    fds_now = {int(f) for f in os.listdir(f"/proc/{parent}/fd")}
    lowest_free = min(set(range(len(fds_now) + 1)) - fds_now)
    soft = subprocess.run(["prlimit", f"--pid={parent}", "--nofile", "-o", "SOFT", "--noheadings"],
                          check=True, capture_output=True, text=True).stdout.strip()
    subprocess.run(["prlimit", f"--pid={parent}", f"--nofile={lowest_free}:"], check=True)
    try:
        with srv.ns():
            s = socket.create_connection(("127.0.0.1", 21), timeout=5)
        cpu0 = _cpu_seconds(parent)
        time.sleep(1.5)
        assert _cpu_seconds(parent) - cpu0 < 0.3  # not a busy loop
    finally:
        subprocess.run(["prlimit", f"--pid={parent}", f"--nofile={soft}:"], check=True)
    s.settimeout(5)
    assert s.recv(100).startswith(b"220 ")
    s.close()


def _cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_status_log_is_truncated_for_real(srv):
    srv.start()
    srv.write("/var/ferryd.status", "x" * 102400 + "\n")
    c = srv.raw()
    c.login()
    log = srv.status_log()
    assert len(log) < 1000
    assert log.splitlines()[0].endswith(" 1 0 connect 127.0.0.1")
    # a session that has changed root and ids empties the real file too
    with open(srv.path("/var/ferryd.status"), "a") as f:
        f.write("y" * 102400 + "\n")
    assert c.cmd("NOOP") == "200 OK\r\n"
    log = srv.status_log()
    # (the session's copy of its last reply may be written after the client
    # has read it, so the emptying may come a line earlier)
    assert len(log) < 1000 and "y" not in log and " 2 0 NOOP\n" in log, log[:200]
    assert not os.path.exists(srv.path("/mnt/var/ferryd.status"))


@pytest.mark.parametrize("conf_port,args,want", [("", ["-p", "990"], 990), ("21", ["-p", "990"], 21)])
def test_listening_port(srv, conf_port, args, want):
    srv.start(f'PORT="{conf_port}"', args=["-D"] + args, port=want)
    c = srv.raw(port=want)
    assert c.greeting.startswith("220")


def test_inetd_mode_statuses(world):
    c, p = world.inetd(args=["-c", "/var/nosuch.conf"])
    assert c.reply() == "421 Unable to open configuration file.\r\n"
    assert p.wait(timeout=10) == 1
    c, p = world.inetd('HELLO_STRING="Hi %h/%i"')
    assert c.reply() == "220 Hi localhost/127.0.0.1\r\n"
    assert c.cmd("QUIT") == "221 \r\n"
    assert p.wait(timeout=10) == 0
    c, p = world.inetd('LOGFILE="/nonexistent/dir/log"')
    assert c.reply() == "421-Could not open log file.\r\n421 Server disabled for security reasons.\r\n"
    assert p.wait(timeout=10) == 1


@pytest.mark.parametrize("text", [
    b"global {\nHELLO_STRING=\"unterminated\n# \"x\n{{{{ }}}}\x00\xff\n" + b"A" * 3000 + b"\n",
    b"user {\ngroup {\ndirectory \"\n}\n}\n",
    b"",
])
def test_broken_configuration_files_still_serve(world, text):
    c, p = world.inetd(conf_text=text)
    assert c.reply().startswith("220 ")
    assert c.login() == "230 User logged in.\r\n"
    assert c.cmd("QUIT").startswith("221 ")
    assert p.wait(timeout=10) == 0


def test_detached_daemon(srv):
    first = srv.start(args=["-d"])
    assert first.wait(timeout=10) == 0  # the first parent leaves at once
    pids = srv.sessions()
    assert len(pids) == 1
    assert os.getsid(pids[0]) != os.getsid(0)  # in a session of its own
    c = srv.raw()
    assert c.greeting.startswith("220")
    c.close()
    for p in srv.sessions():
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass  # the closed session has just ended
    assert wait_for(lambda: srv.sessions() == [])
