"""Command loop, dispatch, replies and the small commands."""
import os

import pytest

pytestmark = pytest.mark.native_only

FEAT = ("211-Extensions supported:\r\n XPWD\r\n EPRT\r\n EPSV\r\n ALLO\r\n APPE\r\n MDTM\r\n"
        " XCWD\r\n XCUP\r\n XMKD\r\n XRMD\r\n REST\r\n SIZE\r\n UTF8\r\n211 End\r\n")

BEFORE_LOGIN = [
    ("noop", "503 USER expected."),
    ("", '500 Unknown command: ""'),
    ("LIST", "503 USER expected."),
    ("HELP", "503 USER expected."),
    ("SYST", "215 UNIX Type: L8"),
    ("BOGUS x", '500 Unknown command: "BOGUS x"'),
    ("\x01SY\x02ST", "215 UNIX Type: L8"),
    ("PASS x", "503 USER expected."),
]

AFTER_LOGIN = [
    ("noop", "200 OK"),
    ("ALLO 100", "200 OK"),
    ("RNTO x", "503 RNFR before RNTO expected."),
    ("OPTS UTF8 ON", "200 UTF8 ON"),
    ("OPTS x", "550 x not implemented"),
    ("HELP RETR", "214 Syntax: <sp> pathname"),
    ("help nosuch", '500 Unknown command: "nosuch"'),
    ("USER again", "503 Username already given."),
    ("PASS pw", "503 Already logged in."),
    ("DELE /x", "550 The command 'DELE' is disabled."),
    ("dele /x", "550 The command 'DELE' is disabled."),
]


def test_reply_table(srv):
    srv.start('ALLOWCOMMAND_DELE="no"\nQUIT_MSG="Goodbye."')
    c = srv.raw()
    assert c.greeting == "220 \r\n"
    for line, want in BEFORE_LOGIN:
        assert c.cmd(line) == want + "\r\n", line
    assert c.cmd("USER ftpu") == "331 Password please.\r\n"
    assert c.cmd("LIST") == "503 PASS expected.\r\n"
    assert c.cmd("PASS pw") == "230 User logged in.\r\n"
    for line, want in AFTER_LOGIN:
        assert c.cmd(line) == want + "\r\n", line
    assert c.cmd("FEAT") == FEAT
    helptext = c.cmd("HELP")
    lines = helptext.split("\r\n")
    assert lines[0] == "214-The following commands are recognized."
    assert lines[1:4] == ["214-USER", "214-PASS", "214-XPWD"]
    assert lines[-2] == "214 End of help" and len(lines) == 43
    assert c.cmd("QUIT") == "221 Goodbye.\r\n"
    assert c.eof()


def test_pipelined_commands_and_overlong_lines(srv):
    srv.start()
    c = srv.raw()
    c.send("USER ftpu\r\nPASS pw\r\nNOOP\r\nSYST\r\n")
    assert [c.reply() for _ in range(4)] == [
        "331 Password please.\r\n", "230 User logged in.\r\n", "200 OK\r\n",
        "215 UNIX Type: L8\r\n"]
    # an over-long line is neither split nor run: one 500 for the whole line
    long = "MKD " + "d" * 400
    r = c.cmd(long)
    assert r.startswith('500 Unknown command: "MKD ddd') and r.endswith('\r\n')
    assert len(r.encode()) <= 257
    assert c.cmd("NOOP") == "200 OK\r\n"
    assert not [n for n in os.listdir(srv.path("/mnt")) if n.startswith("dd")]
    # a reply is cut to 255 characters before its CR LF
    r = c.cmd("OPTS " + "o" * 240)
    assert len(r) == 257 and r.endswith("\r\n")


def test_passwords_never_reach_the_status_log(srv):
    srv.start()
    secret = "S3cr3tXYZ"
    c = srv.raw()
    c.cmd("USER ftpu")
    assert c.cmd("\x01PASS " + secret) == "530 Login incorrect.\r\n"
    c.cmd("USER ftpu")
    r = c.cmd("PASS " + secret * 40)
    assert r.startswith("500 ")
    assert secret not in r
    c.cmd("USER ftpu")
    assert c.cmd("PASS" + secret) == "530 Login incorrect.\r\n"
    c.cmd("ADMIN_LOGIN " + secret + " " + secret)
    assert c.eof()
    log = srv.status_log()
    assert secret not in log
    assert " 2 0 PASS\n" in log and " 2 0 ADMIN_LOGIN\n" in log


def test_lftp_help_does_not_hang(srv):
    srv.start()
    r = srv.tool("lftp -u ftpu,pw -e 'quote HELP; quote HELP NOSUCH; bye' 127.0.0.1", timeout=20)
    assert r.returncode == 0, r.stderr
    assert b"214 End of help" in r.stdout + r.stderr or b"End of help" in r.stdout



def test_a_nul_refuses_the_whole_line(srv):
    """Nothing acts on the part of a line before a NUL."""
    srv.write("/mnt/usb1_1/small.txt", "keep")
    srv.start()
    c = srv.raw()
    c.login()
    assert c.cmd("DELE /usb1_1/small.txt\0junk") == \
        '500 Unknown command: "DELE /usb1_1/small.txtjunk"\r\n'
    assert srv.read("/mnt/usb1_1/small.txt") == "keep"
    assert c.cmd("DELE /usb1_1/small.txt") == "200 OK\r\n"


def test_abor_without_a_transfer(srv):
    """ABOR after the Telnet interrupt bytes, with nothing to abort, is ABOR."""
    srv.start()
    c = srv.raw()
    c.login()
    c.send(b"\xff\xf4\xff\xf2ABOR\r\n")
    assert c.reply() == "225 ABOR command successful.\r\n"
    assert c.cmd("ABOR") == "225 ABOR command successful.\r\n"
    assert c.cmd("NOOP") == "200 OK\r\n"
