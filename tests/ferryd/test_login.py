"""USER and PASS against the account files, the user file, and the change of
root and ids, with curl, lftp, ftplib and the raw client."""
import ftplib
import os
import re
import time

import pytest

from ftpworld import _hash

pytestmark = pytest.mark.native_only


def proc_ids(pid):
    """(real, effective, saved) user ids, the same for the group ids, and the
    supplementary groups."""
    status = open(f"/proc/{pid}/status").read()
    uid = re.search(r"^Uid:\s+(\d+)\s+(\d+)\s+(\d+)", status, re.M).groups()
    gid = re.search(r"^Gid:\s+(\d+)\s+(\d+)\s+(\d+)", status, re.M).groups()
    groups = re.search(r"^Groups:(.*)$", status, re.M).group(1).split()
    return tuple(map(int, uid)), tuple(map(int, gid)), set(map(int, groups))


def session_pid(world, user="ftpu"):
    # the login record is written right after the 230 reply
    for _ in range(250):
        recs = [r for r in world.register() if r[1] == user]
        if recs:
            return recs[-1][0]
        time.sleep(0.02)
    raise AssertionError(world.register())


@pytest.mark.parametrize("host", ["127.0.0.1", "[::1]"])
def test_real_clients_log_in(srv, host):
    srv.start()
    os.makedirs(srv.path("/mnt/usb1_1/sub"), exist_ok=True)
    r = srv.tool(f"curl -sg --list-only ftp://ftpu:pw@{host}/", timeout=20)
    assert r.returncode == 0 and r.stdout.split() == [b"other", b"usb1_1"], r
    r = srv.tool(f"curl -sg ftp://ftpu:bad@{host}/")
    assert r.returncode == 67
    r = srv.tool(f"lftp -u ftpu,pw -e 'cls -1 /usb1_1; bye' {host.strip('[]')}", timeout=20)
    assert r.returncode == 0 and b"sub" in r.stdout, r
    with srv.ns():
        f = ftplib.FTP()
        f.connect(host.strip("[]"), 21, timeout=5)
        f.login("ftpu", "pw")
        f.cwd("/usb1_1")
        f.cwd("../../..")
        assert f.pwd() == "/"
        with pytest.raises(ftplib.error_perm, match="553 Error: No such file or directory"):
            f.retrbinary("RETR /etc/passwd", lambda b: None)
        f.mkd(f"/usb1_1/made{len(host)}")
        pid = session_pid(srv)
        # ftpu is a member of grp (3000); root's groups are gone
        assert proc_ids(pid) == ((2001,) * 3, (2001,) * 3, {2001, 3000})
        assert os.readlink(f"/proc/{pid}/root") == "/mnt"
        f.quit()
    assert os.stat(srv.path(f"/mnt/usb1_1/made{len(host)}")).st_uid == 2001


def test_login_failures_table(srv):
    srv.start()
    c = srv.raw()
    # a wrong password: the session goes on and may try again
    assert c.login("ftpu", "bad") == "530 Login incorrect.\r\n"
    assert c.login("ftpu", "pw") == "230 User logged in.\r\n"
    c.close()
    # no password oracle: a non-FTP account answers the same for both
    answers = []
    for pw in ("pw", "wrong"):
        c = srv.raw()
        answers.append(c.login("adm", pw))
        assert c.cmd("NOOP") == "503 USER expected.\r\n"
        c.close()
    assert answers[0] == answers[1] == \
        "530-the login name is not ftp user name.\r\n530 Login incorrect.\r\n"
    # root is no FTP account either, whatever its password
    c = srv.raw()
    assert c.login("root", "rootpw").startswith("530-the login name is not ftp user name.")
    c.close()
    # GECOS compares without case
    c = srv.raw()
    assert c.login("lanu", "pw") == "230 User logged in.\r\n"
    c.close()
    # an unknown account ends the session
    c = srv.raw()
    assert c.login("nosuch", "x") == "421 Login incorrect.\r\n"
    assert c.eof()
    # anonymous without an account fails at the password and stays
    c = srv.raw()
    assert c.login("anonymous", "x") == "530 Login incorrect.\r\n"
    assert c.cmd("SYST") == "215 UNIX Type: L8\r\n"
    c.close()


@pytest.mark.parametrize("deny,reply,ends", [
    ("maintenance", "421-Server disabled.\r\n421 Reason: maintenance\r\n", True),
    ("yes", "421 Login incorrect.\r\n", True),
    ("no", "230 User logged in.\r\n", False),
    ("", "230 User logged in.\r\n", False),
])
def test_deny_login(srv, deny, reply, ends):
    srv.start(f'DENY_LOGIN="{deny}"')
    c = srv.raw()
    assert c.login() == reply
    assert c.eof(5 if ends else 1) == ends


def test_refused_users_file_counts_a_last_line_without_lf(srv):
    srv.write("/var/ftpusers", "# refused\nadm\nftpu")
    srv.start('PATH_FTPUSERS="/var/ftpusers"')
    c = srv.raw()
    assert c.login() == "530-Login incorrect.\r\n530 Login incorrect.\r\n"
    assert c.login("lanu") == "230 User logged in.\r\n"


def test_alias_and_anonymous(srv):
    srv.start('ANONYMOUS_USER="yes"', extra='user anonymous {\nALIAS="ftpu"\n}\n')
    r = srv.tool("curl -s --list-only ftp://anonymous:whatever@127.0.0.1/")
    assert r.returncode == 0 and b"usb1_1" in r.stdout
    c = srv.raw()
    assert c.login("anonymous", "any") == "230 User logged in.\r\n"
    assert proc_ids(session_pid(srv, "ftpu")) == ((2001,) * 3, (2001,) * 3, {2001, 3000})


def test_user_file_sessions_are_confined_and_unprivileged(srv):
    srv.write("/var/users", "bob * x /srv/bob\n"
              "carol secret x\n/srv\n"
              + "longname" * 5 + " * x /\n"
              "dave $6$ferrydtestsalt$" + "x" * 10 + " x /srv\n", mode=0o600)
    os.makedirs(srv.path("/srv/bob/in"), exist_ok=True)
    srv.start('FILE_AUTH="/var/users"')
    c = srv.raw()
    assert c.login("bob", "any") == "230 User logged in.\r\n"
    pid = session_pid(srv, "bob")
    assert proc_ids(pid) == ((65534,) * 3, (65534,) * 3, {65534})
    assert os.readlink(f"/proc/{pid}/root") == "/srv/bob"
    assert c.cmd("PWD") == '257 "/" is the current working directory.\r\n'
    c.close()
    c = srv.raw()
    assert c.login("carol", "wrong") == "530-Authentication incorrect.\r\n530 Login incorrect.\r\n"
    assert c.login("carol", "secret") == "230 User logged in.\r\n"
    c.close()
    c = srv.raw()
    assert c.login("longnamelongname", "x").startswith("530-Authentication incorrect.")
    c.close()


def test_user_file_sessions_run_as_the_named_account(srv):
    # a password field may also be a crypt hash
    srv.write("/var/users", f"bob * x /srv/bob\nerin {_hash('pw')} x /srv/bob\n", mode=0o600)
    srv.start('FILE_AUTH="/var/users"\nFILE_AUTH_RUNAS="lanu"')
    c = srv.raw()
    assert c.login("bob", "any") == "230 User logged in.\r\n"
    assert proc_ids(session_pid(srv, "bob")) == ((2003,) * 3, (2003,) * 3, {2003})
    c.close()
    c = srv.raw()
    assert c.login("erin", "bad") == "530-Authentication incorrect.\r\n530 Login incorrect.\r\n"
    assert c.login("erin", "pw") == "230 User logged in.\r\n"
    c.close()
    srv.start('FILE_AUTH="/var/users"\nFILE_AUTH_RUNAS="nosuch"')
    c = srv.raw()
    assert c.login("bob", "any") == "421 Unable to change uid.\r\n"
    assert c.eof()


def test_user_file_anonymous_fallback_refuses_path_names(srv):
    srv.write("/var/users", "bob * x /srv/bob\n", mode=0o600)
    srv.start('FILE_AUTH="/var/users"\nANONYMOUS_USER="yes"\nROOTDIR="/srv/%u"')
    c = srv.raw()
    assert c.login("../etc", "x").startswith("530-Authentication incorrect.")
    c.close()
    c = srv.raw()
    assert c.login("adm", "x") == "230 User logged in.\r\n"
    assert os.readlink(f"/proc/{session_pid(srv, 'adm')}/root") == "/srv/adm"


def test_no_chroot_with_a_missing_home(srv):
    srv.start('DO_CHROOT="no"\nMOTD_USER="/var/motd.%u"')
    srv.write("/var/motd.ftpu", "hello ftpu\n")
    c = srv.raw()
    r = c.login("ftpu")
    assert r == "230-hello ftpu\r\n230 User logged in.\r\n"
    assert c.cmd("PWD") == '257 "/mnt" is the current working directory.\r\n'
    c.close()
    # a home that cannot be entered: a continuation line, then the session
    # starts at "/"
    srv.srv.run("rmdir /srv/lanu", mount=True)
    try:
        c = srv.raw()
        assert c.login("lanu") == ("230-Couldn't change cwd to '/srv/lanu': No such file or directory.\r\n"
                                   "230 User logged in.\r\n")
        assert c.cmd("PWD") == '257 "/" is the current working directory.\r\n'
        c.close()
    finally:
        srv.srv.run("mkdir -p /srv/lanu && chown 2003:2003 /srv/lanu", mount=True)


def test_initial_chroot_enters_the_new_root(srv):
    srv.srv.run("mkdir -p /srv/jail/etc /srv/jail/mnt/usb1_1 && chmod 0777 /srv/jail/mnt/usb1_1 && "
                "cp /etc/passwd /etc/shadow /etc/group /etc/shells /etc/nsswitch.conf /srv/jail/etc/",
                mount=True)
    daemon = srv.start('INITIAL_CHROOT="/srv/jail"')
    c = srv.raw()
    pid = [p for p in srv.sessions() if p != daemon.pid and os.readlink(f"/proc/{p}/root") != "/"]
    assert len(pid) == 1
    # before any login the session is inside the new root, and so is its cwd
    assert os.readlink(f"/proc/{pid[0]}/root") == "/srv/jail"
    assert os.readlink(f"/proc/{pid[0]}/cwd") == "/srv/jail"
    assert c.login() == "230 User logged in.\r\n"
    assert os.readlink(f"/proc/{pid[0]}/root") == "/srv/jail/mnt"
    assert c.cmd("MKD /usb1_1/d") == '257 "/usb1_1/d" has been created.\r\n'
    assert os.path.isdir(srv.path("/srv/jail/mnt/usb1_1/d"))
    # the logs and the register were opened before the change of root
    assert [u for _, u, _ in srv.register()] == ["ftpu"]
    assert "2 0 MKD /usb1_1/d" in srv.status_log()
    c.close()
