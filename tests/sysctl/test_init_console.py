"""init's consoles on pseudo-terminals: the askfirst prompt on the console
(named by CONSOLE) and on a terminal of the table, the login shell's
argv[0], the console modes, and the respawn after the shell ends."""
import os
import select
import signal
import termios
import time

import pytest

from minroot import SIGINT_EXIT, MiniRoot

pytestmark = pytest.mark.native_only

PROMPT = b"\nPlease press Enter to activate this console. "


class Pty:
    def __init__(self):
        self.master, self.slave = os.openpty()
        self.name = os.ttyname(self.slave)
        self.seen = b""

    def expect(self, text, timeout=10):
        """Reads until TEXT has come (after what earlier calls consumed)."""
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError(f"{text!r} not seen in {self.seen!r}")
            self.seen += os.read(self.master, 4096)
        at = self.seen.index(text) + len(text)
        before, self.seen = self.seen[:at], self.seen[at:]
        return before

    def quiet_for(self, seconds):
        if select.select([self.master], [], [], seconds)[0]:
            self.seen += os.read(self.master, 4096)
        return self.seen

    def send(self, text):
        os.write(self.master, text)


def test_askfirst_on_console_and_terminal(tmp_path):
    console, tty2 = Pty(), Pty()
    r = MiniRoot(tmp_path, inittab="::askfirst:-/bin/sh\ntty2::askfirst:-/bin/sh\n")
    r.bind(console.name, "dev/console")
    r.bind(tty2.name, "dev/tty2")
    env = {k: v for k, v in os.environ.items() if k != "TERM"}
    env["CONSOLE"] = "/dev/console"
    r.start(env=env)
    try:
        # the console: the prompt waits for Enter (the console is not left
        # non-blocking by init's open)
        console.expect(b"init started: Omnibin")
        console.expect(PROMPT)
        assert b"fakesh" not in console.quiet_for(0.8)
        console.send(b"\n")
        console.expect(b"fakesh -/bin/sh on ")
        # a terminal of the table
        tty2.expect(PROMPT)
        tty2.send(b"\n")
        tty2.expect(b"fakesh -/bin/sh on /dev/tty2")
        tty2.send(b"hello\n")
        tty2.expect(b"ran: hello")
        attrs = termios.tcgetattr(tty2.slave)
        assert attrs[0] == termios.ICRNL | termios.IXON | termios.IXOFF
        assert attrs[1] == termios.OPOST | termios.ONLCR
        assert attrs[3] == (termios.ISIG | termios.ICANON | termios.ECHO | termios.ECHOE
                            | termios.ECHOK | termios.ECHOCTL | termios.ECHOKE | termios.IEXTEN)
        assert attrs[6][termios.VERASE] == b"\x7f" and attrs[6][termios.VINTR] == b"\x03"
        # the shell ends: asked again
        tty2.send(b"exit\n")
        tty2.expect(PROMPT)
        log = r.log()
        assert any(m.startswith("starting pid ") and m.endswith(", tty '/dev/tty2': '/bin/sh'")
                   for m in log)
        assert any(m.startswith("process '-/bin/sh' (pid ") for m in log)
        r.signal(signal.SIGUSR1)
        console.expect(b"Requesting system halt")
        status, out, err = r.wait()
        assert status == SIGINT_EXIT
        assert out == "omnibin init and set aff\n"
    finally:
        if r.proc.poll() is None:
            r.proc.kill()
            r.proc.wait()
        for p in (console, tty2):
            os.close(p.master)
            os.close(p.slave)
