"""Shared helpers of the process-tool tests: runs an applet over a made-up
/proc (fakeproc.py, in a private mount namespace) or a shell script in a
private pid namespace of known processes."""
import json
import os
import shlex
import tempfile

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


def applet_cmd(applet, *args):
    """Shell text that runs omnibin as APPLET with ARGS."""
    return shlex.join(cmdline("omnibin", list(args), argv0=applet))


# Shell functions for the namespace scripts: "ob APPLET ARGS..." runs omnibin
# with argv[0] = APPLET.
SCRIPT_HEAD = 'ob() { local a="$1"; shift; (exec -a "$a" "$OMNIBIN" "$@"); }\n'


def ns_script(text, timeout=60):
    """Runs bash TEXT in a new pid and mount namespace (with its own /proc)."""
    return ns_run(["bash", "-c", SCRIPT_HEAD + text], timeout=timeout)
