"""A whole boot and shutdown with the built-in table (no /etc/inittab) and
our own shell: init runs /etc/init.d/rcS, which mounts, offers "Please press
Enter" on the console and on /dev/tty2 to /dev/tty4 (pseudo-terminals here),
runs the login shell, and stops on the shell's reboot command with the
default shutdown action "umount -a -r"."""
import os
import re

import pytest

from minroot import SIGHUP_EXIT, MiniRoot
from test_init_console import PROMPT, Pty

pytestmark = pytest.mark.native_only

RCS = """#!/bin/sh
mount -t tmpfs -o size=1m tmpfs /var || exit 1
mount -t tmpfs tmpfs /tmp
for d in run log; do mkdir /var/$d; done
echo "booted $RUNLEVEL" > /out/rcS
"""


def test_default_table_boot_and_reboot(tmp_path):
    ptys = [Pty() for _ in range(4)]
    r = MiniRoot(tmp_path, our_shell=True)
    r.write("etc/init.d/rcS", RCS, mode=0o755)
    r.bind(ptys[0].name, "dev/console")
    for n, p in enumerate(ptys[1:], 2):
        r.bind(p.name, f"dev/tty{n}")
    env = {k: v for k, v in os.environ.items() if k != "TERM"}
    env["CONSOLE"] = "/dev/console"
    r.start(["3"], env=env)
    console = ptys[0]
    try:
        for p in ptys:
            p.expect(PROMPT)
        assert r.read("out/rcS") == "booted 3\n"
        console.send(b"\n")
        console.send(b"echo \"shell=$0 home=$HOME\"; mount -t tmpfs\n")
        console.expect(b"shell=-/bin/sh home=/")
        console.expect(b"tmpfs on /var type tmpfs (rw,relatime,size=1024k")
        console.send(b"reboot\n")
        text = console.expect(b"Requesting system reboot").decode(errors="replace")
        status, out, err = r.wait()
        assert status == SIGHUP_EXIT
        # the default shutdown unmounts what rcS mounted; what the machine
        # lent the namespace stays as it is
        shown = re.sub(r"\r", "", text)
        stops = [shown.index(t) for t in ("The system is going down NOW!",
                                          "Sending SIGTERM to all processes",
                                          "Sending SIGKILL to all processes")]
        assert stops == sorted(stops)
        assert "cannot umount /var" not in shown and "cannot umount /tmp" not in shown
        log = r.log()
        assert log[-4:] == ["The system is going down NOW!", "Sending SIGTERM to all processes",
                            "Sending SIGKILL to all processes", "Requesting system reboot"]
        assert any(m.endswith(", tty '': '/etc/init.d/rcS'") for m in log)
        assert any(m.endswith(", tty '': 'umount'") for m in log)
    finally:
        if r.proc.poll() is None:
            r.proc.kill()
            r.proc.wait()
        for p in ptys:
            os.close(p.master)
            os.close(p.slave)


def test_shell_commands_and_the_dialmon_notice(tmp_path):
    # commands with shell characters run as "/bin/sh -c 'exec CMD'"; the
    # notice to the dial-up daemon goes through our shell and its killall
    r = MiniRoot(tmp_path, our_shell=True, inittab=(
        "::once:echo $HOME $PATH >/out/env\n"
        "::once:/bin/dialmon\n"
        "::once:/bin/later 0.5 reboot\n"))
    r.start()
    status, out, err = r.wait()
    assert status == SIGHUP_EXIT
    assert r.read("out/env") == "/ /sbin:/usr/sbin:/bin:/usr/bin\n"
    assert any(m.endswith(", tty '': '/bin/sh'") for m in r.log())
    sig = [l.split()[0] for l in r.lines("out/sig")]
    assert sig == ["started", "SIGUSR1", "SIGTERM"]
