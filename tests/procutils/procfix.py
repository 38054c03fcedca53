"""Shared helpers of the process-tool tests: runs an applet over a made-up
/proc (fakeproc.py, in a private mount namespace) or a shell script in a
private pid namespace of known processes."""
import contextlib
import json
import os
import shlex
import shutil
import subprocess
import tempfile
import time

from obharness import PYTHON, cmdline, ns_run

HERE = os.path.dirname(os.path.abspath(__file__))


def proc(pid, comm, **kw):
    p = {"pid": pid, "comm": comm}
    p.update(kw)
    return p


def run_fake(spec, applet, *args, pty=False, timeout=60):
    """Runs omnibin as APPLET over SPEC's /proc; returns (result, numeric
    entries of the made-up /proc in directory order)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "spec.json")
        with open(path, "w") as f:
            json.dump(spec, f)
        cmd = [PYTHON, os.path.join(HERE, "fakeproc.py"), path]
        if pty:
            cmd.append("--pty")
        cmd += ["--"] + cmdline("omnibin", list(args), argv0=applet)
        r = ns_run(cmd, pid=False, mount=True, timeout=timeout)
        order = []
        if os.path.exists(path + ".order"):
            with open(path + ".order") as f:
                order = [int(x) for x in f.read().split()]
    return r, order


@contextlib.contextmanager
def own_process(name, *args):
    """A process of ours for the runs over the machine's own /proc: a copy of
    cat named NAME in a scratch directory, asleep on its input, which ends
    when that input closes (no signal).  Yields (directory, Popen)."""
    with tempfile.TemporaryDirectory() as d:
        exe = os.path.join(d, name)
        shutil.copy("/bin/cat", exe)
        child = subprocess.Popen([exe] + list(args), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            for _ in range(400):
                with open(f"/proc/{child.pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "S":
                        break
                time.sleep(0.05)
            yield d, child
        finally:
            child.stdin.close()
            child.wait(timeout=10)


def applet_cmd(applet, *args):
    """Shell text that runs omnibin as APPLET with ARGS."""
    return shlex.join(cmdline("omnibin", list(args), argv0=applet))


# Shell functions for the namespace scripts: "ob APPLET ARGS..." runs omnibin
# with argv[0] = APPLET; "until_ok CMD..." runs CMD until it succeeds (at
# most 20 s); "running PID NAME" is true once process PID runs the program
# NAME (its command name); "state PID" prints its state letter.
SCRIPT_HEAD = r'''ob() { local a="$1"; shift; (exec -a "$a" "$OMNIBIN" "$@"); }
until_ok() { local i; for i in $(seq 400); do "$@" && return 0; sleep 0.05; done; echo "never: $*" >&2; return 1; }
running() { [ "$(cat /proc/$1/comm 2>/dev/null)" = "$2" ]; }
state() { local s; s=$(sed 's/.*) //' /proc/$1/stat 2>/dev/null); echo "${s%% *}"; }
in_state() { [ "$(state $1)" = "$2" ]; }
'''


def ns_script(text, timeout=60):
    """Runs bash TEXT in a new pid and mount namespace (with its own /proc),
    as the leader of a session of its own there: a signal to "all" (-1) or
    to the own process group (0) reaches only the namespace's processes."""
    return ns_run(["setsid", "-w", "bash", "-c", SCRIPT_HEAD + text], timeout=timeout)
