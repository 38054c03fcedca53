"""The interactive loop on a pseudo-terminal: banner, prompts, recovery from
errors and interrupts, mail notices, ignoreeof and ENV."""
import os
import time

import pexpect
import pytest

pytestmark = pytest.mark.native_only


def test_banner_prompt_error_recovery_and_interrupt(pty_shell):
    s = pty_shell(args="")
    s.expect(r"built-in shell \(ash\)\r\nEnter 'help' for a list of built-in commands\.")
    s.prompt()
    s.line("fi")
    s.expect(r"syntax error")
    s.prompt()
    s.line("echo st=$?")
    s.expect(r"st=2")
    s.prompt()
    s.send("\x03")
    s.expect(r"\r\n\$ ")
    s.line("sleep 5")
    # the line editor reads the terminal raw until the line ends: a Ctrl-C
    # typed before it has handed the terminal back would be a typed byte
    deadline = time.monotonic() + 10
    while not s.p.getecho() and time.monotonic() < deadline:
        time.sleep(0.01)
    s.send("\x03")
    s.prompt()
    s.line("echo st=$?")
    s.expect(r"st=130")
    s.prompt()
    s.line("f() { sleep 5; echo no; }; f")
    s.send("\x03")
    s.prompt()
    s.line("echo alive $?")
    s.expect(r"alive 130")
    s.prompt()
    s.line("case $- in *i*m*|*m*i*) echo modes-ok;; esac")
    s.expect("modes-ok")


def test_default_prompt(pty_shell):
    s = pty_shell(env={"PS1": None})
    s.expect(r"# " if os.geteuid() == 0 else r"\$ ")


def test_mail_notice(pty_shell, tmp_path):
    mbox = tmp_path / "mbox"
    mbox.write_text("")
    os.utime(mbox, (946684800, 946684800))
    s = pty_shell(env={"MAIL": str(mbox)})
    s.prompt()
    s.line("touch -d 2030-01-01 %s" % mbox)
    s.expect(r"you have mail\r\n\$ ")
    s.line("MAILPATH='%s%%got it'" % mbox)
    s.prompt()
    s.line("touch -d 2031-01-01 %s" % mbox)
    s.expect(r"got it\r\n\$ ")


def test_ignoreeof_and_fifty_ends(pty_shell):
    s = pty_shell()
    s.prompt()
    s.line("set -o ignoreeof")
    s.prompt()
    s.p.sendcontrol("d")
    s.expect(r'Use "exit" to leave shell\.')
    for _ in range(50):
        # each one after the prompt, when the line editor reads the terminal
        # (a Ctrl-D typed between two reads is the terminal's own end of
        # file, which the editor's raw mode then reads as a NUL byte)
        s.p.sendcontrol("d")
        if s.p.expect([r'leave shell\.\r\n\$ ', pexpect.EOF], timeout=10) == 1:
            break
    else:
        s.expect(pexpect.EOF, timeout=10)


def test_env_file_only_when_interactive(pty_shell, shell, tmp_path):
    envf = tmp_path / "envf"
    envf.write_text("echo from-env\n")
    s = pty_shell(env={"ENV": str(envf)})
    s.expect("from-env")
    s.prompt()
    r = shell.run("printf done", env={"ENV": str(envf)})
    assert r.stdout == b"done"


def test_line_editor_history_and_completion(pty_shell, tmp_path):
    (tmp_path / "uniq_file_name_q").write_text("")
    s = pty_shell(cwd=str(tmp_path), env={"TERM": "vt100"})
    s.prompt()
    s.line("echo hist-one")
    s.expect("hist-one")
    s.prompt()
    s.send("\x1b[A")
    s.send("\r")
    s.expect("hist-one")
    s.prompt()
    s.send("ls uniq_file_na\t")
    s.send("\r")
    s.expect("uniq_file_name_q")
    s.prompt()
