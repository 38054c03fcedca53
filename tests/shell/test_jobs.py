"""Job control on a pseudo-terminal: background jobs, listings, Ctrl-Z, bg,
fg, wait, kill %N, notices before the prompt, and the terminal's foreground
group; each session runs in a pid namespace of its own."""
import os
import re
import signal
import subprocess
import time

import pytest

pytestmark = pytest.mark.native_only


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return {"pgrp": int(fields[2]), "tpgid": int(fields[5])}


def find_pid(cmdline, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = subprocess.run(["pgrep", "-f", "-x", cmdline], capture_output=True, text=True)
        pids = [int(p) for p in r.stdout.split()]
        if pids:
            return pids[0]
        time.sleep(0.05)
    raise AssertionError("no process " + cmdline)


def test_background_listing_kill_and_notice(pty_shell):
    s = pty_shell()
    s.prompt()
    s.line("sleep 101 &")
    s.prompt()
    s.line("jobs")
    s.expect(r"\[1\] \+ Running {19}sleep 101\r\n")
    s.prompt()
    s.line("jobs -l")
    s.expect(r"\[1\] \+ \d+ Running +sleep 101\r\n")
    s.prompt()
    s.line("jobs -p")
    s.expect(r"\d+\r\n")
    s.prompt()
    s.line("kill %1")
    s.prompt()
    s.line("")
    s.expect(r"\[1\] \+ %s +sleep 101\r\n" % re.escape(signal.strsignal(signal.SIGTERM)))
    s.prompt()
    s.line("sleep 0.2 & wait; echo waited=$?")
    s.expect(r"waited=0")
    s.prompt()
    s.line("(exit 3) & sleep 0.3; :")
    s.expect(r"\[1\] \+ Done\(3\) +\(exit 3\)\r\n\$ ")


def test_stop_bg_fg_and_terminal_group(pty_shell):
    s = pty_shell()
    s.prompt()
    s.line("sleep 61")
    pid = find_pid("sleep 61")
    st = proc_stat(pid)
    assert st["tpgid"] == st["pgrp"]
    s.send("\x1a")
    s.expect(r"\[1\] \+ %s +sleep 61" % re.escape(signal.strsignal(signal.SIGTSTP)))
    s.prompt()
    st = proc_stat(pid)
    assert st["tpgid"] != st["pgrp"]
    s.line("bg")
    s.expect(r"\[1\] sleep 61\r\n")
    s.prompt()
    s.line("fg")
    s.expect(r"sleep 61\r\n")
    time.sleep(0.2)
    st = proc_stat(pid)
    assert st["tpgid"] == st["pgrp"]
    s.send("\x03")
    s.prompt()
    s.line("echo after=$?")
    s.expect(r"after=130")


def test_pipeline_job_is_one_process_group(pty_shell):
    s = pty_shell()
    s.prompt()
    s.line("sleep 102 | sleep 103 &")
    s.prompt()
    a, b = find_pid("sleep 102"), find_pid("sleep 103")
    assert proc_stat(a)["pgrp"] == a == proc_stat(b)["pgrp"]
    s.line("jobs")
    s.expect(r"\[1\] \+ Running +sleep 102 \| sleep 103\r\n")
    s.prompt()
    s.line("kill %1; wait")
    s.prompt()


def test_exit_with_stopped_job_warns_once(pty_shell):
    s = pty_shell()
    s.prompt()
    s.line("sleep 62")
    find_pid("sleep 62")
    s.send("\x1a")
    s.prompt()
    s.line("exit")
    s.expect(r"You have stopped jobs\.")
    s.prompt()
    s.line("exit")
    s.expect(__import__("pexpect").EOF)
