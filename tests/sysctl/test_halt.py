"""halt, poweroff and reboot.  Everything that could reach a real process 1
runs in a pid namespace of its own: a stand-in process 1 (sigstub.py)
records what it receives, and -f ends the namespace (the kernel turns the
reboot call there into the end of the namespace's first process)."""
import json
import os
import shlex

import pytest

from obharness import PYTHON, cmdline, ns_run

HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "sigstub.py")
native_only = pytest.mark.native_only


def under_stub(cmd, linuxrc=False, user=True):
    stub = [PYTHON, STUB] + (["--linuxrc"] if linuxrc else []) + ["--"]
    r = ns_run(stub + cmd, user=user, pid=True, mount=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(r.stdout.decode().splitlines()[-1]), r.stderr.decode()


@pytest.mark.parametrize("name,sig", [("halt", "SIGUSR1"), ("poweroff", "SIGUSR2"),
                                      ("reboot", "SIGTERM")])
def test_signal_to_init(name, sig):
    out, err = under_stub(cmdline("omnibin", [], argv0=name))
    assert (out["status"], out["signals"], err) == (0, [sig], "")
    # the variant comes from the table's name, also through "omnibin NAME"
    out, err = under_stub(cmdline("omnibin", [name]))
    assert (out["status"], out["signals"]) == (0, [sig])


def test_linuxrc_takes_the_request():
    out, err = under_stub(cmdline("omnibin", [], argv0="reboot"), linuxrc=True)
    assert (out["status"], out["signals"], out["linuxrc"]) == (0, [], -15)


def test_unprivileged_caller_gets_no():
    # a pid namespace without a user namespace: uid 65534 may not signal root
    cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    out, err = under_stub(cmd + cmdline("omnibin", [], argv0="reboot"), user=False)
    assert (out["status"], out["signals"], err) == (255, [], "reboot: no\n")


@native_only
@pytest.mark.parametrize("args,sync", [(["-n", "-d", "1"], False), ([], True)])
def test_delay_and_sync(tmp_path, args, sync):
    log = "/tmp/ob-halt-strace-%d.log" % os.getpid()
    cmd = ["strace", "-qq", "-o", log, "-e", "trace=sync,kill"] + cmdline("omnibin", args,
                                                                          argv0="poweroff")
    out, err = under_stub(["bash", "-c", shlex.join(cmd) + f"; cat {log} >&2; rm -f {log}"])
    assert out["signals"] == ["SIGUSR2"]
    calls = [l for l in err.splitlines() if "(" in l]
    assert calls[-1].startswith("kill(1, SIGUSR2)")
    assert ("sync()" in err) == sync
    assert out["elapsed"] >= (1.0 if "-d" in args else 0)


@pytest.mark.parametrize("name,signo", [("reboot", 1), ("halt", 2), ("poweroff", 2)])
def test_force_asks_the_kernel(name, signo):
    # process 1 of the namespace makes the call itself: RESTART ends it by
    # SIGHUP, HALT and POWER_OFF by SIGINT
    r = ns_run(cmdline("omnibin", ["-f"], argv0=name) , user=True, pid=True, mount=True)
    assert r.returncode in (-signo, 128 + signo), r


@pytest.mark.parametrize("args,err", [(["-d", "x"], "halt: invalid number 'x'\n"),
                                      (["-d", "-1"], "halt: invalid number '-1'\n")])
def test_bad_delay(args, err):
    r = ns_run(cmdline("omnibin", args, argv0="halt"), user=True, pid=True)
    assert (r.returncode, r.stderr.decode()) == (1, err)


def test_usage():
    r = ns_run(cmdline("omnibin", ["-z"], argv0="reboot"), user=True, pid=True)
    assert r.returncode == 1
    assert "Usage: reboot [-d delay] [-n] [-f]\n\nReboot the system\n" in r.stderr.decode()
