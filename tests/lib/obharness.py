"""Helpers shared by the process-level tests.

Programs under test come from the environment CTest sets (OMNIBIN, OBTEST,
FERRYD, LINETOOL); OB_EMU, when set, is the emulator prefix of the target
build (qemu-mips).  Every wait has a time-out.
"""
import os
import shlex
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
NSGUARD = os.path.join(HERE, "nsguard.py")
PYTHON = "/usr/bin/python3"
DEFAULT_TIMEOUT = 30


def emu():
    return shlex.split(os.environ.get("OB_EMU", ""))


def prog(name):
    """Path of a built program (OMNIBIN, OBTEST, FERRYD, LINETOOL)."""
    path = os.environ.get(name.upper(), "")
    if not path:
        raise RuntimeError(f"{name.upper()} is not set: run the tests through ctest")
    return path


def cmdline(name, args, argv0=None):
    """The command line that runs program NAME with ARGS (argv0 optional)."""
    path = prog(name)
    if argv0 is None:
        return emu() + [path] + list(args)
    if emu():
        # qemu-user sets argv[0] with -0
        return emu() + ["-0", argv0, path] + list(args)
    return [PYTHON, "-c", "import os,sys; os.execv(sys.argv[1], sys.argv[2:])",
            path, argv0] + list(args)


def run(name, args=(), argv0=None, input=None, timeout=DEFAULT_TIMEOUT, env=None, cwd=None):
    """Runs a built program; returns CompletedProcess with bytes stdout/stderr."""
    if isinstance(input, str):
        input = input.encode()
    return subprocess.run(cmdline(name, args, argv0), input=input, capture_output=True,
                          timeout=timeout, env=env, cwd=cwd)


def ob(*args, **kw):
    """Runs omnibin with ARGS."""
    return run("omnibin", args, **kw)


def applet(name, *args, **kw):
    """Runs omnibin as applet NAME (argv[0] = NAME)."""
    return run("omnibin", args, argv0=name, **kw)


def native():
    return not emu()


def outer_namespaces():
    return {ns: os.stat(f"/proc/self/ns/{ns}").st_ino
            for ns in ("pid", "mnt", "net", "user", "uts")}


def ns_cmd(cmd, pid=True, mount=True, net=False, user=False, uts=False, mount_proc=True):
    """Wraps CMD so it runs in new namespaces, behind a guard that refuses to run
    it when it finds itself in the namespaces of the caller (the machine's own).

    Anything that could touch the machine (reboot, signalling every process,
    mounting, setting the clock, changing interfaces) must go through this.
    """
    want = []
    flags = []
    if user:
        flags += ["--user", "--map-root-user"]
        want.append("user")
    if pid:
        flags += ["--pid", "--fork"]
        want.append("pid")
    if mount:
        flags += ["--mount"]
        want.append("mnt")
        if pid and mount_proc:
            flags += ["--mount-proc"]
    if net:
        flags += ["--net"]
        want.append("net")
    if uts:
        flags += ["--uts"]
        want.append("uts")
    outer = outer_namespaces()
    spec = ",".join(f"{ns}={outer[ns]}" for ns in want)
    return ["unshare"] + flags + ["--", PYTHON, NSGUARD, spec, "--"] + list(cmd)


def ns_run(cmd, timeout=DEFAULT_TIMEOUT, input=None, **nsflags):
    """Runs CMD (a list, or a shell text run by bash) in private namespaces."""
    if isinstance(cmd, str):
        cmd = ["bash", "-c", cmd]
    if isinstance(input, str):
        input = input.encode()
    r = subprocess.run(ns_cmd(cmd, **nsflags), capture_output=True, timeout=timeout,
                       input=input)
    if r.returncode == 99 and b"nsguard: refusing" in r.stderr:
        raise RuntimeError(r.stderr.decode())
    return r


def ns_enter_cmd(pid, cmd, net=True, mount=False):
    """Wraps CMD so it runs in the namespaces of process PID (one that an
    ns_cmd started), behind the same guard: it refuses when the target turns
    out to be the machine's own namespaces."""
    flags, want = [], []
    if net:
        flags.append("--net")
        want.append("net")
    if mount:
        flags.append("--mount")
        want.append("mnt")
    outer = outer_namespaces()
    spec = ",".join(f"{ns}={outer[ns]}" for ns in want)
    return ["nsenter", "-t", str(pid)] + flags + ["--", PYTHON, NSGUARD, spec, "--"] + list(cmd)


def wait_for(cond, timeout=5):
    """Polls COND until it holds or TIMEOUT seconds pass; returns whether it held."""
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return False
