"""init driven by its signals (reload, Ctrl-Alt-Del, pause, restart, the
stop requests), in single-user mode, and started where it is not process 1;
as process 1 of namespaces of its own over a small root (minroot)."""
import os
import signal
import time

import pytest

from minroot import SIGHUP_EXIT, SIGINT_EXIT, MiniRoot
from obharness import cmdline, ns_run

# init must be process 1 of a chroot: the emulator cannot be that for the
# target binary (its children would need the emulator registered with the
# kernel), so these run the native build only
pytestmark = pytest.mark.native_only


def test_reload_restart_ctrlaltdel_pause(tmp_path):
    r = MiniRoot(tmp_path, inittab=(
        "::sysinit:/bin/rec S\n"
        "::ctrlaltdel:/bin/later 1.5 mark CAD\n"
        "::respawn:/bin/stamp\n"
        "::respawn:/bin/stamp gone\n"
        "::restart:init\n"
        "::shutdown:/bin/rec D\n"
        "::once:/bin/later 0.5 reload\n"))
    r.start()
    assert r.wait_for(lambda: "NEW" in r.read("out/hold"))
    assert r.wait_for(lambda: "reloading /etc/inittab" in r.log())
    # a line that is gone is not started again
    time.sleep(0.5)
    gone = len(r.lines("out/gone"))
    r.signal(signal.SIGINT)
    assert r.wait_for(lambda: "CAD" in r.lines("out/order"))
    # the respawns that ended while init waited for the ctrlaltdel action
    # are started again
    stamps = len(r.lines("out/stamps"))
    assert r.wait_for(lambda: len(r.lines("out/stamps")) >= stamps + 2)
    r.signal(signal.SIGINT)   # each ctrlaltdel line serves once
    # pause: nothing starts until SIGCONT
    r.signal(signal.SIGTSTP)
    time.sleep(0.3)
    paused_at = len(r.lines("out/stamps"))
    time.sleep(2.2)
    assert len(r.lines("out/stamps")) <= paused_at + 1
    r.signal(signal.SIGCONT)
    assert r.wait_for(lambda: len(r.lines("out/stamps")) >= paused_at + 3)
    # restart: the shutdown order, then the restart action replaces init
    assert len(r.lines("out/gone")) == gone
    r.signal(signal.SIGQUIT)
    # the restarted init reads the table afresh: the appended line is there
    assert r.wait_for(lambda: r.read("out/hold").count("NEW started") == 2, timeout=20)
    r.signal(signal.SIGTERM)
    status, out, err = r.wait()
    assert status == SIGHUP_EXIT
    assert r.lines("out/order") == ["S", "CAD", "D", "S", "D"]
    assert out == "omnibin init and set aff\n" * 2
    log = r.log()
    assert log.count("The system is going down NOW!") == 2


def test_single_user(tmp_path):
    r = MiniRoot(tmp_path, inittab="::sysinit:/bin/rec S\n::respawn:/bin/hold R\n")
    r.start(["single"])
    assert r.wait_for(lambda: r.read("out/sh.log").count("'-/bin/sh'") >= 2)
    r.signal(signal.SIGUSR2)
    status, out, err = r.wait()
    assert status == SIGINT_EXIT
    assert r.read("out/order") == "" and r.read("out/hold") == ""


def test_not_process_one(tmp_path):
    # as init it shows its usage at once; as linuxrc it runs all the same
    r = ns_run(["timeout", "5"] + cmdline("omnibin", ["foo"], argv0="init"), user=True, pid=True)
    assert r.returncode == 1 and "Init is the parent of all processes" in r.stderr.decode()
    r = MiniRoot(tmp_path, inittab="::sysinit:/bin/rec S\n::once:/bin/later 0.2 reboot\n")
    r.start(as_pid1=False, name="/linuxrc")
    status, out, err = r.wait()
    assert status == SIGHUP_EXIT and r.lines("out/order") == ["S"]


def private_kib(pid, kinds=("Private_Clean", "Private_Dirty")):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        fields = dict(l.split(":", 1) for l in f.read().splitlines()[1:])
    return sum(int(fields[k].split()[0]) for k in kinds)


def dirty_kib(pid):
    # what a leak grows: written pages (heap, stack, data); the clean code
    # pages a first reload faults in count as private only while no other
    # process maps them, so they say nothing of what init keeps
    return private_kib(pid, ("Private_Dirty",))


def wakeups(pid):
    with open(f"/proc/{pid}/status") as f:
        return sum(int(l.split()[1]) for l in f if "ctxt_switches" in l)


def test_idle_and_reload_flood(tmp_path):
    r = MiniRoot(tmp_path, inittab=("::sysinit:/bin/rec S\n::respawn:/bin/hold R\n"
                                    "::once:/bin/rec O\n::askfirst:/bin/hold A\n"))
    r.start()
    try:
        assert r.wait_for(lambda: "R started" in r.read("out/hold") and "O" in r.lines("out/order"))
        pid = r.init_pid()
        time.sleep(2.5)  # the main loop's pause after the last exit
        # idle: no wake-ups at all while nothing happens
        before = wakeups(pid)
        time.sleep(2)
        assert wakeups(pid) == before
        # (the sanitizers keep memory of their own, and freed blocks aside)
        sanitized = os.environ.get("OB_SANITIZE") == "1"
        assert sanitized or private_kib(pid) < 600
        # reloads leave neither processes nor memory behind (the first one
        # settles the heap before the measure)
        os.kill(pid, signal.SIGHUP)
        assert r.wait_for(lambda: "reloading /etc/inittab" in r.log())
        time.sleep(0.5)
        mem = dirty_kib(pid)
        for _ in range(300):
            os.kill(pid, signal.SIGHUP)
            time.sleep(0.002)
        assert r.wait_for(lambda: r.log().count("reloading /etc/inittab") >= 50)
        time.sleep(1.5)
        assert sanitized or dirty_kib(pid) <= mem + 8
        assert r.read("out/hold").count("R started") == 1
        assert r.lines("out/order") == ["S", "O"]
        r.signal(signal.SIGUSR2)
        assert r.wait()[0] == SIGINT_EXIT
    finally:
        if r.proc.poll() is None:
            r.proc.kill()
            r.proc.wait()
