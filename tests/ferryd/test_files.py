"""File and directory commands, the USB storage rule, the write programs and
the listings."""
import ftplib
import io
import os
import re
import stat
import time

import pytest

pytestmark = pytest.mark.native_only


def ftp(world, user="ftpu", pw="pw"):
    f = ftplib.FTP()
    f.connect("127.0.0.1", 21, timeout=10)
    f.login(user, pw)
    return f


def reset(world):
    for top in ("usb1_1", "other"):
        world.srv.run(f"rm -rf /mnt/{top} && mkdir /mnt/{top} && chmod 0777 /mnt/{top}", mount=True)


def test_directory_commands(srv):
    reset(srv)
    srv.write("/mnt/usb1_1/file", "12345")
    os.chown(srv.path("/mnt/usb1_1/file"), 2001, 2001)
    os.mkdir(srv.path("/mnt/usb1_1/closed"), 0o600)
    srv.start()
    c = srv.raw()
    c.login()
    table = [
        ("CWD /usb1_1", "250 OK"),
        ("CWD ..", "250 OK"),
        ("CWD usb1_1", "250 OK"),
        ("CWD ../..", "250 OK"),
        ("PWD", '257 "/" is the current working directory.'),
        ("CWD /usb1_1/file", "451 Error: Not a directory."),
        ("CWD /usb1_1/closed", "451 Error: Permission denied."),
        ("CWD /nosuch", "451 Error: No such file or directory."),
        ("XPWD", '257 "/" is the current working directory.'),
        ("CWD /usb1_1", "250 OK"),
        ("CDUP", "250 OK"),
        ("CDUP", "250 OK"),
        ("PWD", '257 "/" is the current working directory.'),
        ("MKD /usb1_1/new  ", '257 "/usb1_1/new  " has been created.'),
        ("MKD /usb1_1/new", "550 Error: File exists."),
        ("XRMD /usb1_1/new", "250 OK"),
        ("RMD /usb1_1/new", "550 Error: No such file or directory."),
        ("SIZE /usb1_1/file", "213 5"),
        ("SIZE /usb1_1/none", "550 Error: No such file or directory."),
        ("MDTM /usb1_1/none", "550 Error while determining the modification time: No such file or directory"),
        ("DELE /usb1_1/none", "550 Error: No such file or directory."),
        ("RMD /usb1_1/file", "550 Error: Not a directory."),
        ("SITE HELP", "211-Possible usages for SITE command:\r\n211-site chmod <mask> <filename>\r\n"
                      "211-site chown <owner> <filename>\r\n211 site md5 <filename>"),
        ("SITE MD5 f", "550 Unknown command: 'SITE MD5 f'."),
        ("SITE CHMOD 640", "550 Usage: SITE CHMOD <permissions> <filename>"),
        ("SITE CHMOD 4777 /usb1_1/file", "550 Error: Operation not permitted."),
        ("SITE CHMOD 2755 /usb1_1/file", "550 Error: Operation not permitted."),
        ("SITE CHMOD 1777 /usb1_1/file", "200 CHMOD successful."),
        ("SITE CHMOD 640 /usb1_1/file", "200 CHMOD successful."),
        ("SITE CHOWN x", "550 Usage: SITE CHOWN <owner>[.<group>] <filename>"),
        ("SITE CHOWN 2001.3000 /usb1_1/file", "200 CHOWN successful."),
        ("SITE CHOWN nosuch /usb1_1/file", "550 User 'nosuch' not found."),
        ("SITE CHOWN 0 /usb1_1/file", "550 Error: Operation not permitted."),
    ]
    for line, want in table:
        assert c.cmd(line) == want + "\r\n", line
    st = os.stat(srv.path("/mnt/usb1_1/file"))
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o640, 2001, 3000)
    mdtm = c.cmd("MDTM /usb1_1/file")
    assert mdtm == time.strftime("213 %Y%m%d%H%M%S\r\n", time.gmtime(st.st_mtime))
    assert c.cmd("DELE /usb1_1/file") == "200 OK\r\n"
    srv.start('ENABLE_SITE="no"\nRESOLVE_UIDS="yes"')
    c = srv.raw()
    c.login()
    assert c.cmd("SITE HELP") == "550 SITE commands are disabled.\r\n"


def test_site_chown_by_name(srv):
    reset(srv)
    srv.write("/mnt/usb1_1/f", "x")
    os.chown(srv.path("/mnt/usb1_1/f"), 2001, 2001)
    srv.start('RESOLVE_UIDS="yes"')
    c = srv.raw()
    c.login()
    assert c.cmd("SITE CHOWN ftpu.grp /usb1_1/f") == "200 CHOWN successful.\r\n"
    assert c.cmd("SITE CHOWN ftpu.nogrp /usb1_1/f") == "550 Group 'nogrp' not found.\r\n"
    assert os.stat(srv.path("/mnt/usb1_1/f")).st_gid == 3000
    with srv.ns():
        f = ftp(srv)
        lines = []
        f.retrlines("LIST /usb1_1", lines.append)
        assert re.search(r" ftpu +grp +1 ", lines[0]), lines


def test_rename_rules(srv):
    reset(srv)
    for n in ("a", "b", "c"):
        srv.write(f"/mnt/usb1_1/{n}", n)
    srv.write("/mnt/usb1_1/locked", "L", mode=0)
    os.mkdir(srv.path("/mnt/usb1_1/sub"), 0o777)
    os.chmod(srv.path("/mnt/usb1_1/sub"), 0o777)
    srv.start()
    c = srv.raw()
    c.login()
    table = [
        ("CWD /usb1_1", "250 OK"),
        ("RNFR a", "350 File exists, ready for destination name"),
        ("RNTO b", "550 Error: file exists."),
        ("RNTO b", "503 RNFR before RNTO expected."),
        ("RNFR a", "350 File exists, ready for destination name"),
        ("RNTO locked", "550 Error: file exists."),
        ("RNFR a", "350 File exists, ready for destination name"),
        ("RNTO /usb1_1/sub/x", "553 Error: Can not include these characters:\\/:*?\"<>|."),
        ("RNTO /other/x", "553 Error: Can not include these characters:\\/:*?\"<>|."),
        ("RNTO /usb1_1/x", "250 OK"),
        ("RNFR c", "350 File exists, ready for destination name"),
        ("RNTO sub/c  ", "250 OK"),
        ("RNFR nosuch", "550 Error: No such file or directory."),
    ]
    for line, want in table:
        assert c.cmd(line) == want + "\r\n", line
    assert srv.read("/mnt/usb1_1/x") == "a"
    assert srv.read("/mnt/usb1_1/sub/c") == "c"
    assert srv.read("/mnt/usb1_1/locked") == "L"


def test_usb_storage_rule(srv, tmp_path):
    reset(srv)
    srv.write("/mnt/usb1_1/f", "f")
    os.symlink("/other", srv.path("/mnt/usb1_1/esc"))
    src = tmp_path / "up"
    src.write_bytes(b"data")
    srv.start(args=["-D", "-k"])
    r = srv.tool(f"curl -s -T {src} ftp://ftpu:pw@127.0.0.1/usb1_1/up")
    assert r.returncode == 0 and srv.read("/mnt/usb1_1/up") == "data"
    c = srv.raw()
    c.login()
    assert c.cmd("MKD /new") == \
        "550 Error: Only support create directory in USB storage (directory beginning with usb).\r\n"
    assert c.cmd("MKD /usb1_1/new") == '257 "/usb1_1/new" has been created.\r\n'
    assert c.cmd("RNFR /other") == \
        "550 Error:\tOnly support to rename file(or directory) in USB storage .\r\n"
    assert c.cmd("RNFR /usb1_1/f").startswith("350")
    assert c.cmd("CWD /usb1_1") == "250 OK\r\n"
    assert c.cmd("RNTO ../other/f") == \
        "550 Error:\tOnly support to rename file(or directory) in USB storage .\r\n"
    assert c.cmd("MKD /usb1_1/esc/d") == \
        "550 Error: Only support create directory in USB storage (directory beginning with usb).\r\n"
    assert c.cmd("EPSV").startswith("229")
    assert c.cmd("STOR /usb1_1/esc/f") == \
        "553 Error: mapped /usb1_1/esc/f. Only support write operation in USB storage device!\r\n"
    assert c.eof()
    r = srv.tool(f"curl -s -T {src} ftp://ftpu:pw@127.0.0.1/other/f")
    assert r.returncode != 0 and not os.path.exists(srv.path("/mnt/other/f"))
    os.chmod(srv.path("/mnt/usb1_1"), 0o755)
    c = srv.raw()
    c.login()
    assert c.cmd("MKD /usb1_1/x").startswith("550 Error: Only support create directory")
    os.chmod(srv.path("/mnt/usb1_1"), 0o777)


def test_permanent_refusals_are_not_retried(srv):
    """A refusal that a retry cannot change is a 550, which a client such as
    lftp does not retry; what may pass later (no space) stays a 451."""
    reset(srv)
    srv.srv.run("mkdir -p /mnt/usb1_1/full && mount -t tmpfs -o nr_inodes=2 t /mnt/usb1_1/full "
                "&& chmod 0777 /mnt/usb1_1/full && mkdir /mnt/usb1_1/full/a", mount=True)
    try:
        srv.start(args=["-D", "-k"])
        t0 = time.monotonic()
        r = srv.tool("lftp -u ftpu,pw -e 'set net:max-retries 5; set net:reconnect-interval-base 1; "
                     "mkdir /outside; bye' 127.0.0.1", timeout=30)
        assert r.returncode != 0 and b"550" in r.stderr, r
        assert time.monotonic() - t0 < 10
        c = srv.raw()
        c.login()
        assert c.cmd("MKD /usb1_1/full/b") == "451 Error: No space left on device.\r\n"
    finally:
        srv.stop()
        srv.srv.run("umount /mnt/usb1_1/full", mount=True, check=False)


def test_write_programs_run_outside_the_tree_without_our_descriptors(srv, tmp_path):
    reset(srv)
    hook = ("#!/bin/sh\n"
            "echo \"$0 $1 uid=$(id -u)\" >> /var/hook.log\n"
            "ls -l /proc/$$/fd | sed -n 's/.* \\([0-9]*\\) -> \\(.*\\)/fd \\1 \\2/p' >> /var/hook.log\n")
    srv.write("/srv/hook", hook, mode=0o755)
    srv.write("/var/hook.log", "", mode=0o666)
    os.makedirs(srv.path("/mnt/srv"), exist_ok=True)
    srv.write("/mnt/srv/hook", "#!/bin/sh\necho planted >> /var/hook.log\n", mode=0o777)
    srv.start('PRE_WRITE_SCRIPT="/srv/hook"\nPOST_WRITE_SCRIPT="/srv/hook"')
    with srv.ns():
        f = ftp(srv)
        f.storbinary("STOR /usb1_1/f", io.BytesIO(b"x"))
        f.quit()
    log = srv.read("/var/hook.log")
    assert log.count("/srv/hook /usb1_1/f uid=2001") == 2, log
    assert "planted" not in log
    fds = re.findall(r"^fd (\d+) (.*)$", log, re.M)
    for fd, target in fds:
        if int(fd) <= 2:
            assert target == "/dev/null", log
    # besides 0-2, only what the shell itself opened (its script and the log)
    assert all(int(fd) <= 2 or t in ("/srv/hook", "/var/hook.log") for fd, t in fds), log


LIST_RE = re.compile(r"^[-dl]([-r][-w][-x]){3} +\d+ \S+ +\S+ +\d+ "
                     r"(\w{3} [ \d]\d \d\d:\d\d|\w{3} \d\d  \d{4}) .+$")


def test_listings(srv):
    reset(srv)
    d = "/mnt/usb1_1"
    srv.write(f"{d}/a", "aaa")
    srv.write(f"{d}/b", "bb")
    srv.write(f"{d}/.hidden", "h")
    srv.write(f"{d}/secret", "s", mode=0o600)
    os.mkfifo(srv.path(f"{d}/fifo"), 0o644)
    os.chown(srv.path(f"{d}/b"), 0, 3000)
    old = time.mktime((time.localtime().tm_year - 1, 12, 30, 12, 0, 0, 0, 0, -1))
    os.utime(srv.path(f"{d}/a"), (old, old))
    srv.start()
    with srv.ns():
        f = ftp(srv)
        f.cwd("/usb1_1")
        t0 = time.monotonic()
        lines = []
        f.retrlines("LIST", lines.append)
        assert time.monotonic() - t0 < 8  # the FIFO is never opened
        names = [ln.split()[-1] for ln in lines]
        assert names == ["a", "b", "fifo"]
        for ln in lines:
            assert LIST_RE.match(ln), ln
        a = lines[0]
        assert a.startswith("-rw-r--r--") and f" Dec 30  {time.localtime().tm_year - 1} a" in a
        assert re.search(r" \d\d:\d\d b$", lines[1])
        lines = []
        f.retrlines("LIST -la", lines.append)
        assert [ln.split()[-1] for ln in lines] == ["a", "b", "fifo", ".", "..", ".hidden"]
        lines = []
        f.retrlines("LIST -l", lines.append)
        assert [ln.split()[-1] for ln in lines] == ["a", "b", "fifo"]
        assert f.nlst() == ["a", "b", "fifo"]
        conn = f.transfercmd("NLST")
        raw = b""
        while chunk := conn.recv(1000):
            raw += chunk
        conn.close()
        f.voidresp()
        assert raw == b"a\r\nb\r\nfifo\r\n"
        lines = []
        assert f.retrlines("LIST /.*", lines.append) == "226 Directory list has been submitted."
        assert lines == []
        # a directory that cannot be entered lists nothing, not the current one
        os.mkdir(srv.path(f"{d}/closed"), 0o600)
        assert f.retrlines("LIST /usb1_1/closed", lines.append) == "226 Directory list has been submitted."
        assert lines == []
        os.rmdir(srv.path(f"{d}/closed"))
        lines = []
        f.retrlines("LIST /usb1_1/?", lines.append)
        assert [ln.split()[-1] for ln in lines] == ["/usb1_1/a", "/usb1_1/b"]
        assert f.nlst("/usb1_1/?") == ["a", "b"]
        f.quit()
    r = srv.tool("curl -s ftp://ftpu:pw@127.0.0.1/usb1_1/")
    raw_lines = r.stdout.split(b"\n")[:-1]
    size_b = [ln for ln in raw_lines if ln.endswith(b" b")][0].split()[4]
    assert int(size_b) == os.lstat(srv.path(f"{d}/b")).st_size
    srv.start('HIDE_GROUP="grp"\nSHOW_NONREADABLE_FILES="yes"')
    c = srv.raw()
    c.login()
    assert re.match(r"213-Status of /usb1_1/b:\r\n-rw-r--r-- +1 0 +3000 +2 .* /usb1_1/b\r\n"
                    r"213 End of Status.\r\n", c.cmd("STAT /usb1_1/b"))
    assert c.cmd("STAT /nosuch") == \
        "213-Status of /nosuch:\r\n213-Error: No such file or directory.\n213 End of Status.\r\n"
    with srv.ns():
        f = ftp(srv)
        assert f.nlst("/usb1_1") == ["a", "fifo", "secret"]
        f.quit()


def test_stat_does_not_let_names_forge_replies(srv):
    reset(srv)
    os.symlink("x\r\n230 fake", srv.path("/mnt/usb1_1/l"))
    srv.start()
    c = srv.raw()
    c.login()
    r = c.cmd("STAT /usb1_1/l")
    lines = r.split("\r\n")
    assert lines[1].startswith("lrwxrwxrwx") and lines[1].endswith(" /usb1_1/l -> x??230 fake")
    assert lines[2] == "213 End of Status."
    assert c.cmd("NOOP") == "200 OK\r\n"


def test_lftp_mirror_round_trip(srv, tmp_path):
    reset(srv)
    tree = tmp_path / "tree"
    (tree / "d1" / "d2").mkdir(parents=True)
    (tree / "top.txt").write_text("top\n")
    (tree / "d1" / "one.bin").write_bytes(os.urandom(70000))
    (tree / "d1" / "d2" / "two").write_text("two")
    back = tmp_path / "back"
    srv.start()
    r = srv.tool(f"lftp -u ftpu,pw -e 'mirror -R {tree} /usb1_1/tree; mirror /usb1_1/tree {back}; "
                 f"find /; bye' 127.0.0.1", timeout=60)
    assert r.returncode == 0, r.stderr
    assert subprocess_diff(tree, back)
    assert b"/usb1_1/tree/d1/d2/two" in r.stdout


def subprocess_diff(a, b):
    import subprocess
    return subprocess.run(["diff", "-r", str(a), str(b)], capture_output=True).returncode == 0
