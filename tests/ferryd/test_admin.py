"""The administrative console."""
import re
import subprocess
import time

import pytest

from obharness import wait_for

pytestmark = pytest.mark.native_only


@pytest.fixture(scope="module")
def admin_hash():
    return subprocess.run(["openssl", "passwd", "-6", "-salt", "adminsalt", "adminpw"],
                          capture_output=True, check=True, text=True).stdout.strip()


def test_console_who_kick_and_errors(srv, admin_hash):
    srv.start(f'ADMIN_PASS="{admin_hash}"')
    user = srv.raw()
    user.login()
    assert wait_for(lambda: len(srv.register()) == 1)
    upid = srv.register()[0][0]
    a = srv.raw()
    assert a.cmd("ADMIN_LOGIN adminpw rootpw") == "230 Administrative login successful.\r\n"
    who = a.cmd("ADMIN_WHO")
    lines = who.split("\n")
    assert lines[0] == "200-User listing follows."
    assert lines[1] == "200-PID       User           Host                Login time"
    assert re.match(rf"^200-{upid:<10}ftpu           127.0.0.1           \w{{3}} \w{{3}} .* \d{{4}}$", lines[2])
    assert lines[3:] == ["200 User listing finished.", ""]
    for line, want in [("NOOP", '500 Unknown command: "NOOP"'),
                       ("ADMIN_GETCONF", "500 Not implemented yet."),
                       ("ADMIN_KICK 0", "500 Error: Given PID is not valid."),
                       ("ADMIN_KICK 1", "500 Error: The given PID does not belong to ferryd."),
                       (f"admin_kick {upid}", "200 OK")]:
        assert a.cmd(line) == want + "\r\n", line
    assert user.eof()
    assert wait_for(lambda: srv.register() == [])
    assert a.cmd("ADMIN_QUIT") == "221 See you later...\r\n"
    assert a.eof()


def test_console_follows_the_status_log(srv, admin_hash):
    srv.start(f'ADMIN_PASS="{admin_hash}"')
    a = srv.raw()
    assert a.cmd("ADMIN_LOGIN adminpw rootpw").startswith("230")
    assert a.cmd("ADMIN_LOG") == "200 Starting logfile transmission.\r\n"
    u = srv.raw()
    t0 = time.monotonic()
    u.login()
    u.cmd("NOOP")
    seen = ""
    a.s.settimeout(3)
    while not re.search(r"^\d+ 2 0 NOOP$", seen, re.M):
        seen += a.line().decode()
    assert time.monotonic() - t0 < 5  # followed live, not at the end (about 1 s)
    assert " 2 0 PASS\n" in seen and "pw" not in seen.replace("PWD", "")
    a.send("ADMIN_STOPLOG\r\n")
    rest = ""
    while "202 Logfile transmission stopped." not in rest:
        rest += a.line().decode()
    assert "201 Stopping logfile transmission.\r\n" in rest


def test_console_follows_the_log_after_another_session_empties_it(srv, admin_hash):
    srv.start(f'ADMIN_PASS="{admin_hash}"')
    a = srv.raw()
    assert a.cmd("ADMIN_LOGIN adminpw rootpw").startswith("230")
    assert a.cmd("ADMIN_LOG") == "200 Starting logfile transmission.\r\n"
    # (the console's own copy of that reply reaches the file after the reply)
    assert wait_for(lambda: "200 Starting logfile transmission." in srv.status_log())
    with open(srv.path("/var/ferryd.status"), "a") as f:
        f.write("y" * 102400 + "\n")
    a.s.settimeout(5)
    seen = ""
    while "y\n" not in seen:  # the console has followed past the long line
        seen += a.line().decode()
    u = srv.raw()  # its first line empties the file
    u.login()
    u.cmd("NOOP")
    assert len(srv.status_log()) < 1000
    seen = ""
    while not re.search(r"^\d+ 2 0 NOOP$", seen, re.M):
        seen += a.line().decode()


@pytest.mark.parametrize("body,line,before", [
    ("", "ADMIN_LOGIN adminpw rootpw", None),                          # no ADMIN_PASS
    ("HASH", "ADMIN_LOGIN onlyone", None),
    ("HASH", "ADMIN_LOGIN adminpw wrong", None),
    ("HASH", "ADMIN_LOGIN wrong rootpw", None),
    ('HASH\nANONYMOUS_USER="yes"', "ADMIN_LOGIN adminpw wrong", None),
    ("HASH", "ADMIN_LOGIN adminpw rootpw", "ftpu"),                    # after a login
])
def test_failed_admin_login_exits_1(world, admin_hash, body, line, before):
    body = body.replace("HASH", f'ADMIN_PASS="{admin_hash}"')
    c, p = world.inetd(body)
    assert c.reply().startswith("220")
    if before:
        assert c.login(before) == "230 User logged in.\r\n"
    assert c.cmd(line) == "421 Login incorrect.\r\n"
    assert c.eof()
    assert p.wait(timeout=10) == 1


def test_admin_quit_exits_0(world, admin_hash):
    c, p = world.inetd(f'ADMIN_PASS="{admin_hash}"')
    c.reply()
    assert c.cmd("ADMIN_LOGIN adminpw rootpw").startswith("230")
    assert c.cmd("ADMIN_QUIT") == "221 See you later...\r\n"
    assert p.wait(timeout=10) == 0
