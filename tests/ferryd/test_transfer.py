"""Data connections and transfers: every mode both ways, resume, ASCII,
files over 4 GiB, bounce and theft attempts, time-outs, ABOR, a full disk."""
import ftplib
import io
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from obharness import ns_enter_cmd

pytestmark = pytest.mark.native_only

DATA = os.urandom(3 * 1024 * 1024 + 17)


@pytest.fixture(scope="module")
def local(tmp_path_factory):
    d = tmp_path_factory.mktemp("xfer")
    (d / "big").write_bytes(DATA)
    return d


def ftp(world, host="127.0.0.1", user="ftpu", pw="pw"):
    f = ftplib.FTP()
    f.connect(host, 21, timeout=10)
    f.login(user, pw)
    return f


@pytest.mark.parametrize("opts", ["", "--disable-epsv", "-P 127.0.0.1", "-P 127.0.0.1 --disable-eprt",
                                  "-g6", "-g6 -P ::1"])
def test_round_trip_every_mode(srv, local, opts):
    srv.start()
    host = "[::1]" if "6" in opts else "127.0.0.1"
    opts = opts.replace("-g6", "-g")
    out = local / "out"
    r = srv.tool(f"curl -s {opts} -T {local}/big ftp://ftpu:pw@{host}/usb1_1/big && "
                 f"curl -s {opts} -o {out} ftp://ftpu:pw@{host}/usb1_1/big")
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == DATA
    assert srv.read("/mnt/usb1_1/big", binary=True) == DATA
    st = os.stat(srv.path("/mnt/usb1_1/big"))
    assert (st.st_uid, st.st_mode & 0o777) == (2001, 0o644)


def test_resume_both_ways_and_rest(srv, local):
    srv.start()
    with srv.ns():
        f = ftp(srv)
        f.storbinary("STOR /usb1_1/r", io.BytesIO(DATA[:1000000]))
        f.storbinary("STOR /usb1_1/r", io.BytesIO(DATA[1000000:]), rest=1000000)
        assert f.size("/usb1_1/r") == len(DATA)
        srv.write("/mnt/usb1_1/ten", b"0123456789")
        got = []
        f.retrbinary("RETR /usb1_1/ten", got.append, rest=4)
        assert b"".join(got) == b"456789"
        got = []
        f.retrbinary("RETR /usb1_1/ten", got.append)  # the offset was used up
        assert b"".join(got) == b"0123456789"
        f.quit()
    assert srv.read("/mnt/usb1_1/r", binary=True) == DATA
    part = local / "part"
    part.write_bytes(DATA[:12345])
    r = srv.tool(f"curl -s -C - -o {part} ftp://ftpu:pw@127.0.0.1/usb1_1/r")
    assert r.returncode == 0 and part.read_bytes() == DATA
    # lftp resumes an upload that stopped half-way
    srv.write("/mnt/usb1_1/r2", DATA[:777777])
    os.chown(srv.path("/mnt/usb1_1/r2"), 2001, 2001)
    r = srv.tool(f"lftp -u ftpu,pw -e 'put -c -O /usb1_1 {local}/big -o r2; bye' 127.0.0.1")
    assert r.returncode == 0
    assert srv.read("/mnt/usb1_1/r2", binary=True) == DATA
    # a file the session may not write is not replaced by one that lacks its
    # head (or, for APPE, its old content)
    srv.write("/mnt/usb1_1/r3", DATA[:1000])
    with srv.ns():
        f = ftp(srv)
        for rest in (1000, None):
            with pytest.raises(ftplib.error_perm, match="553 Error: Permission denied."):
                f.storbinary("APPE /usb1_1/r3" if rest is None else "STOR /usb1_1/r3",
                             io.BytesIO(DATA[1000:2000]), rest=rest)
            f = ftp(srv)  # (a failed upload ends the session)
    assert srv.read("/mnt/usb1_1/r3", binary=True) == DATA[:1000]


def test_ascii_conversion(srv, local):
    srv.start()
    srv.write("/mnt/usb1_1/lines", b"one\ntwo\nthree\n")
    with srv.ns():
        f = ftp(srv)
        f.voidcmd("TYPE A")
        conn = f.transfercmd("RETR /usb1_1/lines")
        got = b""
        while chunk := conn.recv(1000):
            got += chunk
        conn.close()
        f.voidresp()
        assert got == b"one\r\ntwo\r\nthree\r\n"
        f.storlines("STOR /usb1_1/up", io.BytesIO(b"a\r\nb\r\n"))
        f.voidcmd("TYPE A")
        conn = f.transfercmd("STOR /usb1_1/nul")
        conn.sendall(b"x\0y\r\nz\0\0")
        conn.close()
        f.voidresp()
        f.quit()
    assert srv.read("/mnt/usb1_1/up", binary=True) == b"a\nb\n"
    assert srv.read("/mnt/usb1_1/nul", binary=True) == b"x\0y\nz\0\0"


def test_type_and_mode_replies(srv):
    srv.start()
    c = srv.raw()
    c.login()
    for line, want in [("TYPE E", "500 Type 'E' not supported."),
                       ("TYPE A N", "200 Transfer type changed to ASCII"),
                       ("TYPE i", "200 Transfer type changed to BINARY"),
                       ("REST 5368709120", "350 Restarting at offset 5368709120."),
                       ("PORT 127,0,0,1,4", "500 Syntax error."),
                       ("PORT 127,0,0,1,4,256", "500 Syntax error."),
                       ("PORT 127,0,0,1,4,1,9", "500 Syntax error."),
                       ("PORT 127,0,0,2,4,1", "500 The given address is not yours."),
                       ("PORT 127,0,0,1,4,1", "200 PORT 127.0.0.1:1025 OK"),
                       ("PORT 127,0,0,1,0,0", "500 Syntax error."),
                       ("EPRT |1|127.0.0.1|", "500 Syntax error."),
                       ("EPRT %1%127.0.0.1%5000%", "200 EPRT 127.0.0.1:5000 OK"),
                       ("EPRT |1|127.0.0.1|0|", "500 Syntax error."),
                       ("EPRT |1|127.0.0.1|70000|", "500 Syntax error."),
                       ("EPRT |3|127.0.0.1|5000|", "522 Protocol unsupported, use (1)"),
                       ("EPRT |1|not-an-address|5000|", "500 The given address is not yours."),
                       ("EPRT |2|::1|5000|", "500 The given address is not yours."),
                       ("EPSV 3", "522 Protocol unsupported, use (1)"),
                       ("EPSV x", "500 Syntax error.")]:
        assert c.cmd(line) == want + "\r\n", line
    assert c.cmd("EPSV ALL").startswith("229 ")
    assert c.cmd("PASV") == "500 EPSV ALL has been called.\r\n"
    assert c.cmd("PORT 127,0,0,1,4,1") == "500 EPSV ALL has been called.\r\n"


def test_big_sparse_file_size_and_offset(srv):
    srv.start()
    size = 5 * 1024 ** 3 + 3
    with open(srv.path("/mnt/usb1_1/huge"), "wb") as fh:
        fh.truncate(size - 5)
        fh.seek(size - 5)
        fh.write(b"tail!")
    c = srv.raw()
    c.login()
    assert c.cmd("SIZE /usb1_1/huge") == f"213 {size}\r\n"
    with srv.ns():
        f = ftp(srv)
        got = []
        f.retrbinary("RETR /usb1_1/huge", got.append, rest=size - 5)
        assert b"".join(got) == b"tail!"
        f.quit()


def listener(host):
    s = socket.socket()
    s.bind((host, 0))
    s.listen(2)
    s.settimeout(5)
    return s


def test_no_bounce_through_a_refused_eprt(srv):
    srv.start()
    srv.write("/mnt/usb1_1/secret", b"payload")
    with srv.ns():
        mine, third = listener("127.0.0.1"), listener("127.0.0.2")
        c = srv.raw()
        c.login()
        p = mine.getsockname()[1]
        assert c.cmd(f"PORT 127,0,0,1,{p // 256},{p % 256}").startswith("200 PORT")
        t = third.getsockname()[1]
        assert c.cmd(f"EPRT |1|127.0.0.2|{t}|") == "500 The given address is not yours.\r\n"
        c.send("RETR /usb1_1/secret\r\n")
        conn, peer = mine.accept()
        got = b""
        while chunk := conn.recv(100):
            got += chunk
        assert got == b"payload"
        assert c.reply().startswith("150 ") and c.reply().startswith("226 ")
        third.settimeout(0.3)
        with pytest.raises(socket.timeout):
            third.accept()


def test_passive_connection_only_from_the_client(srv):
    srv.start()
    srv.write("/mnt/usb1_1/secret", DATA[:100000])
    with srv.ns():
        c = srv.raw()
        c.login()
        r = c.cmd("PASV")
        nums = r[r.index("(") + 1:r.index(")")].split(",")
        port = int(nums[4]) * 256 + int(nums[5])
        thief = socket.socket()
        thief.bind(("127.0.0.2", 0))
        thief.settimeout(5)
        thief.connect(("127.0.0.1", port))
        c.send("RETR /usb1_1/secret\r\n")
        assert thief.recv(10) == b""  # taken from the queue and closed
        real = socket.create_connection(("127.0.0.1", port), timeout=5)
        got = b""
        while chunk := real.recv(65536):
            got += chunk
        assert got == DATA[:100000]
        assert c.reply().startswith("150 ") and c.reply().startswith("226 ")
        # the passive flag stays but the socket is gone
        assert c.cmd("RETR /usb1_1/secret") == \
            "425-Unable to accept data connection.\r\n425 Bad file descriptor.\r\n"


def test_passive_ports_and_no_leaked_sockets(srv):
    srv.start('PASSIVE_PORTS="5000-5001"')
    before = srv.listening_ports()
    c = srv.raw()
    c.login()
    for _ in range(3):
        assert c.cmd("PASV").startswith("227 ")
    assert len(srv.listening_ports() - before) == 1
    d = srv.raw()
    d.login()
    assert d.cmd("PASV").startswith("227 ")
    e = srv.raw()
    e.login()
    assert e.cmd("PASV") == "425 Error: Unable to bind data socket.\r\n"
    c.cmd("PORT 127,0,0,1,4,1")
    assert e.cmd("PASV").startswith("227 Entering Passive Mode (127,0,0,1,19,")


def test_stalled_reader_and_abort(srv):
    srv.start('DATA_TIMEOUT="2"\nCONTROL_TIMEOUT="30"')
    with open(srv.path("/mnt/usb1_1/huge"), "wb") as fh:
        fh.truncate(200 * 1024 * 1024)
    with srv.ns():
        c = srv.raw(timeout=10)
        c.login()
        data = c.data(rcvbuf=4096)
        t0 = time.monotonic()
        c.send("RETR /usb1_1/huge\r\n")
        assert c.reply().startswith("150 ")
        assert c.reply() == "426 Transfer aborted.\r\n"
        assert c.reply() == "226 Aborted.\r\n"
        assert c.eof()
        assert time.monotonic() - t0 < 8
        data.close()
        # ABOR between chunks
        c = srv.raw(timeout=10)
        c.login()
        data = c.data()
        c.send("RETR /usb1_1/huge\r\n")
        assert c.reply().startswith("150 ")
        data.recv(100000)
        c.send("ABOR\r\n")
        assert c.reply() == "426 Transfer aborted.\r\n"
        assert c.reply() == "226 Aborted.\r\n"
        assert c.eof()
        data.close()


def test_stalled_listing_reader(srv):
    """A client that stops reading a long listing is let go after the data
    time-out."""
    d = srv.path("/mnt/usb1_1/many")
    os.makedirs(d, exist_ok=True)
    for i in range(3000):
        open(os.path.join(d, f"{i:05d}" + "n" * 150), "w").close()
    # small send buffers in the test's network namespace: the listing cannot
    # all wait in the kernel
    wmem = srv.srv.run("cat /proc/sys/net/ipv4/tcp_wmem").stdout.decode().split()
    srv.srv.run("echo 4096 16384 65536 > /proc/sys/net/ipv4/tcp_wmem")
    srv.start('DATA_TIMEOUT="2"\nCONTROL_TIMEOUT="30"')
    try:
        with srv.ns():
            c = srv.raw(timeout=15)
            c.login()
            data = c.data(rcvbuf=4096)
            t0 = time.monotonic()
            c.send("LIST /usb1_1/many\r\n")
            assert c.reply().startswith("150 ")
            assert c.reply() == "426 Transfer aborted.\r\n"
            assert c.reply() == "226 Aborted.\r\n"
            assert c.eof()
            assert time.monotonic() - t0 < 12
            data.close()
    finally:
        srv.srv.run(f"echo {' '.join(wmem)} > /proc/sys/net/ipv4/tcp_wmem")
        srv.srv.run("rm -rf /mnt/usb1_1/many", mount=True)


def test_data_connections_that_never_come_are_given_up(srv):
    """The passive accept and the active connect wait at most DATA_TIMEOUT,
    whatever the control time-out; the session goes on."""
    srv.start('DATA_TIMEOUT="1"\nCONTROL_TIMEOUT="60"')
    srv.write("/mnt/usb1_1/f", b"x")
    with srv.ns():
        c = srv.raw(timeout=10)
        c.login()
        assert c.cmd("PASV").startswith("227 ")
        t0 = time.monotonic()
        assert c.cmd("RETR /usb1_1/f") == \
            "425-Unable to accept data connection.\r\n425 Connection timed out.\r\n"
        assert time.monotonic() - t0 < 5
        assert c.cmd("NOOP") == "200 OK\r\n"
        # a port whose queue is full: the kernel drops the connection requests
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        port = full.getsockname()[1]
        queued = []
        for _ in range(3):
            q = socket.socket()
            q.setblocking(False)
            q.connect_ex(("127.0.0.1", port))
            queued.append(q)
        assert c.cmd(f"PORT 127,0,0,1,{port // 256},{port % 256}").startswith("200 ")
        t0 = time.monotonic()
        assert c.cmd("LIST /usb1_1") == \
            "425-Unable to establish data connection.\r\n425 Connection timed out.\r\n"
        assert time.monotonic() - t0 < 5
        assert c.cmd("NOOP") == "200 OK\r\n"
        for q in queued + [full]:
            q.close()


def test_upload_stall_and_command_during_upload(srv):
    srv.start('DATA_TIMEOUT="1"')
    with srv.ns():
        c = srv.raw()
        c.login()
        data = c.data()
        c.send("STOR /usb1_1/stall\r\n")
        assert c.reply().startswith("150 ")
        data.sendall(b"partial")
        assert c.reply() == "426 Kicked due to data transmission timeout.\r\n"
        assert c.eof()
        data.close()
        # a client that closes data and pipelines its next command gets 226
        c = srv.raw()
        c.login()
        data = c.data()
        c.send("STOR /usb1_1/quick\r\n")
        assert c.reply().startswith("150 ")
        data.sendall(b"hello")
        data.close()
        c.send("NOOP\r\n")
        assert c.reply() == "226 File transmission successful.\r\n"
        assert c.reply() == "200 OK\r\n"
    assert srv.read("/mnt/usb1_1/stall") == "partial"
    assert srv.read("/mnt/usb1_1/quick") == "hello"


def test_full_disk_and_write_protection(srv, local):
    srv.srv.run("mkdir -p /mnt/usb1_1/small && mount -t tmpfs -o size=1m t /mnt/usb1_1/small "
                "&& chmod 0777 /mnt/usb1_1/small", mount=True)
    srv.start()
    with srv.ns():
        f = ftp(srv)
        f.voidcmd("TYPE I")
        conn = f.transfercmd("STOR /usb1_1/small/big")
        try:
            conn.sendall(DATA)
        except OSError:
            pass
        conn.close()
        with pytest.raises(ftplib.error_temp, match="452 Error: memory or disk space is not enough."):
            f.voidresp()
    assert not os.path.exists(srv.path("/mnt/usb1_1/small/big"))
    srv.write("/mnt/usb1_1/keep", "original")
    srv.write("/mnt/usb1_1/locked", "root only", mode=0o000)
    srv.start('ALLOWCOMMAND_DELE="no"')
    with srv.ns():
        f = ftp(srv)
        for cmd, name in (("STOR", "keep"), ("APPE", "keep"), ("STOR", "locked")):
            with pytest.raises(ftplib.error_perm, match="553 Error: Remote file is write protected."):
                f.storbinary(f"{cmd} /usb1_1/{name}", io.BytesIO(b"new"))
        with pytest.raises(ftplib.error_perm, match="550 Error: Is a directory."):
            f.retrbinary("RETR /usb1_1", lambda b: None)
        f.quit()
    assert srv.read("/mnt/usb1_1/keep") == "original"
    assert srv.read("/mnt/usb1_1/locked") == "root only"


def test_reload_cannot_raise_the_chunk_past_the_buffer(srv):
    srv.start('XFER_BUFSIZE="1000"\nXFERBUFSIZE="1000"')
    with srv.ns():
        f = ftp(srv)
        srv.conf('XFER_BUFSIZE="1000"\nXFERBUFSIZE="1000000"')
        deadline = time.monotonic() + 5  # the login record follows the 230 reply
        while not srv.register() and time.monotonic() < deadline:
            time.sleep(0.02)
        pid = [p for p, u, _ in srv.register() if u == "ftpu"][0]
        f.storbinary("STOR /usb1_1/a", io.BytesIO(DATA[:500000]))
        os.kill(pid, signal.SIGHUP)
        f.voidcmd("NOOP")
        f.storbinary("STOR /usb1_1/b", io.BytesIO(DATA))
        got = []
        f.retrbinary("RETR /usb1_1/b", got.append)
        assert b"".join(got) == DATA
        assert max(len(g) for g in got) > 1000
        f.quit()
    assert srv.read("/mnt/usb1_1/b", binary=True) == DATA


def test_mget_and_mput(srv):
    srv.start()
    srv.write("/mnt/usb1_1/m1", "one")
    srv.write("/mnt/usb1_1/m2", "two")
    with srv.ns():
        c = srv.raw()
        c.login()
        p = listener("127.0.0.1")
        port = p.getsockname()[1]
        assert c.cmd(f"PORT 127,0,0,1,{port // 256},{port % 256}").startswith("200")
        c.send("MGET /usb1_1/m1  /usb1_1/m2\r\n")
        got = []
        for _ in range(2):
            conn, _ = p.accept()
            buf = b""
            while chunk := conn.recv(100):
                buf += chunk
            got.append(buf)
            assert c.reply().startswith("150 ") and c.reply().startswith("226 ")
        assert got == [b"one", b"two"]


def test_dataport20_keeps_only_the_bind_right(srv):
    srv.start('DATAPORT20="yes"')
    srv.write("/mnt/usb1_1/f", b"twenty")
    with srv.ns():
        c = srv.raw()
        c.login()
        p = listener("127.0.0.1")
        port = p.getsockname()[1]
        assert c.cmd(f"PORT 127,0,0,1,{port // 256},{port % 256}").startswith("200")
        c.send("RETR /usb1_1/f\r\n")
        conn, peer = p.accept()
        assert peer[1] == 20
        assert conn.recv(100) == b"twenty"
        assert c.reply().startswith("150") and c.reply().startswith("226")
    pid = [r[0] for r in srv.register()][0]
    status = open(f"/proc/{pid}/status").read()
    assert "Uid:\t2001\t2001\t2001\t2001" in status
    caps = {k: int(v, 16) for k, v in re.findall(r"^(Cap\w+):\s+([0-9a-f]+)$", status, re.M)}
    assert caps["CapEff"] == caps["CapPrm"] == 1 << 10  # CAP_NET_BIND_SERVICE alone


def test_transfer_delay_limits_the_rate(srv):
    srv.start('XFER_BUFSIZE="64000"\nXFER_DELAY="100000"')
    srv.write("/mnt/usb1_1/f", DATA[:320000])
    with srv.ns():
        f = ftp(srv)
        t0 = time.monotonic()
        got = []
        f.retrbinary("RETR /usb1_1/f", got.append)
        dt = time.monotonic() - t0
        f.quit()
    assert b"".join(got) == DATA[:320000]
    assert 0.45 < dt < 4.0  # five chunks, each followed by 0.1 s


def test_read_error_is_no_success(srv):
    """A medium that fails while a file is read: 451, the session goes on."""
    mnt = "/mnt/usb1_1/failing"
    os.makedirs(srv.path(mnt), exist_ok=True)
    fuse = subprocess.Popen(
        ns_enter_cmd(srv.pid, [sys.executable, os.path.join(os.path.dirname(__file__), "badmedium.py"),
                               mnt], net=False, mount=True),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(srv.path(mnt + "/bad")):
            assert fuse.poll() is None and time.monotonic() < deadline, fuse.stderr.read()
            time.sleep(0.05)
        srv.start()
        with srv.ns():
            f = ftp(srv)
            for mode in ("I", "A"):  # the file-to-socket path and the converting one
                f.voidcmd(f"TYPE {mode}")
                with pytest.raises(ftplib.error_temp, match="^451 Error: Input/output error.$"):
                    f.retrbinary("RETR /usb1_1/failing/bad", lambda b: None)
            assert f.voidcmd("NOOP") == "200 OK"
            f.quit()
        assert re.search(r"^\d+ 0 0 FS read err -1:5\.\n\n", srv.status_log(), re.M)
    finally:
        srv.stop()
        srv.srv.run(f"umount -l {mnt}", mount=True, check=False)
        fuse.kill()
        fuse.wait(timeout=10)


def test_shared_buffer_divides_the_chunk_among_sessions(srv):
    """CHANGE_BUFSIZE: with four sessions logged in, each chunk is a quarter
    of XFER_BUFSIZE.  The pause after each chunk makes the count visible as
    a lower bound on the time (no upper bound: the machine may be slow)."""
    srv.start('XFER_BUFSIZE="40000"\nXFER_DELAY="300000"\nCHANGE_BUFSIZE="yes"')
    srv.write("/mnt/usb1_1/f", DATA[:40000])
    others = [srv.raw() for _ in range(3)]
    for c in others:
        assert c.login() == "230 User logged in.\r\n"
    with srv.ns():
        f = ftp(srv)
        # the login record is written right after the 230 reply
        deadline = time.monotonic() + 5
        while len(srv.register()) < 4 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert len(srv.register()) == 4
        for mode in ("I", "A"):
            f.voidcmd(f"TYPE {mode}")
            t0 = time.monotonic()
            got = []
            f.retrbinary("RETR /usb1_1/f", got.append)
            assert b"".join(got) == DATA[:40000]
            # a whole-buffer chunk would be one chunk, 0.3 s; a quarter is four
            assert time.monotonic() - t0 >= 4 * 0.3 - 0.05, mode
        f.quit()
    for c in others:
        c.close()
