"""Shared pieces of the file utility tests: scratch trees on a tmpfs, GNU
coreutils as the reference, an unprivileged user and a terminal on stdin."""
import os
import pty
import shlex
import shutil
import subprocess
import tempfile

import pytest

from obharness import DEFAULT_TIMEOUT, cmdline, native

SHM = "/dev/shm"  # a tmpfs on every machine that runs the suite
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"]
C_ENV = dict(os.environ, LC_ALL="C", TZ="UTC0", PATH="/usr/sbin:/usr/bin:/sbin:/bin")


def tmpfs_dir(mode=0o755):
    d = tempfile.mkdtemp(dir=SHM, prefix="obfiles.")
    os.chmod(d, mode)
    return d


@pytest.fixture
def tree():
    d = tmpfs_dir()
    yield d
    subprocess.run(["chmod", "-R", "u+rwx", d], capture_output=True, timeout=DEFAULT_TIMEOUT)
    shutil.rmtree(d, ignore_errors=True)


def obcmd(name, *args):
    """The command line of applet NAME (omnibin NAME ARGS)."""
    return cmdline("omnibin", [name] + list(args))


def run(cmd, cwd=None, input=None, env=None, user=None, timeout=DEFAULT_TIMEOUT):
    if user == "nobody":
        cmd = NOBODY + cmd
    if isinstance(input, str):
        input = input.encode()
    return subprocess.run(cmd, cwd=cwd, input=input, capture_output=True,
                          env=env or C_ENV, timeout=timeout)


def ours(name, *args, **kw):
    return run(obcmd(name, *args), **kw)


def gnu(name, *args, **kw):
    return run([name] + list(args), **kw)  # found through C_ENV's PATH


def on_tty(cmd, answer, cwd=None, user=None, timeout=DEFAULT_TIMEOUT):
    """Runs CMD with a terminal as standard input, typing ANSWER; returns
    (status, stderr) with stderr kept apart from the terminal."""
    if user == "nobody":
        cmd = NOBODY + cmd
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen(cmd, cwd=cwd, stdin=slave, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=C_ENV)
        os.close(slave)
        slave = -1
        if answer is not None:
            os.write(master, answer.encode())
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=timeout)
            raise
        return p.returncode, err
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)


def listing(root, times=True):
    """Type, mode, owner, group, times, size, link target and contents of
    every file below ROOT, one sorted line each (GNU find as the reader)."""
    fmt = "%P %y %m %U %G %T@ %s\\n" if times else "%P %y %m %U %G %s\\n"
    r = subprocess.run(["find", ".", "-mindepth", "1", "!", "-type", "l",
                        "-printf", fmt, "-o",
                        "-printf", "%P l %U %G %l\\n"],
                       cwd=root, capture_output=True, env=C_ENV, timeout=DEFAULT_TIMEOUT)
    assert r.returncode == 0, r.stderr
    lines = sorted(r.stdout.split(b"\n"))
    data = []
    for dp, dn, fn in os.walk(root):
        for f in fn:
            p = os.path.join(dp, f)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as fh:
                    data.append((os.path.relpath(p, root), fh.read()))
    return lines, sorted(data)


def ns_scratch(script, timeout=60):
    """Runs the bash SCRIPT as root in private namespaces, with $W naming a
    fresh directory for its mounts and the command ob running omnibin (also
    through the emulator); the directory is removed afterwards."""
    from obharness import ns_run
    w = tempfile.mkdtemp(prefix="obfiles-ns.")
    ob = shlex.join(cmdline("omnibin", []))
    try:
        return ns_run(f'W={shlex.quote(w)}\nob() {{ {ob} "$@"; }}\n' + script, timeout=timeout)
    finally:
        shutil.rmtree(w, ignore_errors=True)


__all__ = ["tree", "tmpfs_dir", "ours", "gnu", "run", "obcmd", "on_tty", "listing",
           "NOBODY", "C_ENV", "native", "ns_scratch"]
