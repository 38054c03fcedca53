"""Helpers of the shell tests: a directory with sh, ash and kill that run the
built omnibin (through the emulator for the target build), and runners that
compare our shell with bash --posix.

Snippets start nested shells as $S, never as sh (on this host sh is another
shell).  Messages are run with argv[0] "sh", so they read "sh: line 1: ...".
"""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import obharness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BASH = ["/usr/bin/bash", "--posix"]
TIMEOUT = 30


def _make_bin(d):
    omnibin = obharness.prog("omnibin")
    emu = obharness.emu()
    for name in ("sh", "ash", "kill"):
        path = os.path.join(d, name)
        if emu:
            with open(path, "w") as f:
                f.write("#!/bin/bash\nexec %s -0 %s %s \"$@\"\n"
                        % (" ".join(emu), name, omnibin))
            os.chmod(path, 0o755)
        else:
            os.symlink(omnibin, path)
    return d


@pytest.fixture(scope="session")
def shbin(tmp_path_factory):
    return _make_bin(str(tmp_path_factory.mktemp("shbin")))


def base_env(shell, extra=None):
    env = {"LC_ALL": "C", "HOME": "/root",
           "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "S": shell}
    if extra:
        env.update(extra)
    return env


class Shell:
    """Runs snippets through our shell (and bash for comparisons)."""

    def __init__(self, bindir):
        self.bindir = bindir
        self.sh = os.path.join(bindir, "sh")

    def argv(self, argv0="sh"):
        # $0 and the message prefix read ARGV0
        emu = obharness.emu()
        if emu:
            return emu + ["-0", argv0, obharness.prog("omnibin")]
        return ["/usr/bin/bash", "-c", 'exec -a "$0" "$@"', argv0, self.sh]

    def run(self, script, *args, stdin=None, env=None, cwd=None, argv0="sh",
            timeout=TIMEOUT, options=("-c",)):
        cmd = self.argv(argv0) + list(options) + ([script] if script is not None else [])
        cmd += list(args)
        if isinstance(stdin, str):
            stdin = stdin.encode()
        return subprocess.run(cmd, input=stdin, capture_output=True, timeout=timeout,
                              env=base_env(self.sh, env), cwd=cwd)

    def bash(self, script, stdin=None, env=None, cwd=None, timeout=TIMEOUT):
        if isinstance(stdin, str):
            stdin = stdin.encode()
        return subprocess.run(BASH + ["-c", script], input=stdin, capture_output=True,
                              timeout=timeout, env=base_env(" ".join(BASH), env), cwd=cwd)

    def agree(self, script, cwd=None, stdin=None):
        """Asserts that stdout and status match bash --posix."""
        a = self.bash(script, cwd=cwd, stdin=stdin)
        b = self.run(script, cwd=cwd, stdin=stdin)
        assert (b.stdout, b.returncode) == (a.stdout, a.returncode), \
            "%r\nbash: %r rc=%d\nours: %r rc=%d err=%r" % (
                script, a.stdout, a.returncode, b.stdout, b.returncode, b.stderr)


@pytest.fixture(scope="session")
def shell(shbin):
    return Shell(shbin)


def load_table(name):
    """Rows of a table file: blank lines and lines starting with # skipped."""
    rows = []
    with open(os.path.join(HERE, "fixtures", name)) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                rows.append(line.rstrip("\n"))
    return rows


def ns_shell_cmd(shell_path, inner):
    """Runs INNER (a bash text, with $SH our shell) as a child of bash in a
    pid and mount namespace of its own, behind the guard."""
    return obharness.ns_cmd(["/usr/bin/bash", "-c", inner + "; exit $?", "ns", shell_path])


class PtyShell:
    """An interactive shell on a pseudo-terminal, in a pid namespace."""

    def __init__(self, shell_path, env=None, cwd=None, args="-i"):
        import pexpect
        e = base_env(shell_path, {"PS1": "$ ", "TERM": "dumb"})
        if env:
            e.update(env)
        e = {k: v for k, v in e.items() if v is not None}
        e["SH"] = shell_path
        # bash drops PS1 when it is not interactive: hand it over under another name
        if "PS1" in e:
            e["PTY_PS1"] = e.pop("PS1")
            args = 'PS1="$PTY_PS1" "$SH" ' + args
        else:
            args = '"$SH" ' + args
        self.p = pexpect.spawn("/bin/bash", ["-c", " ".join(
            __import__("shlex").quote(a) for a in ns_shell_cmd(shell_path, args))],
            env=e, cwd=cwd, timeout=10, encoding="utf-8", codec_errors="replace")

    def expect(self, pattern, timeout=10):
        return self.p.expect(pattern, timeout=timeout)

    def send(self, text):
        self.p.send(text)

    def line(self, text):
        self.p.send(text + "\r")

    def prompt(self):
        self.p.expect(r"\$ ")

    def close(self):
        try:
            self.p.sendeof()
            self.p.expect(__import__("pexpect").EOF, timeout=5)
        except Exception:
            pass
        self.p.close(force=True)


@pytest.fixture
def pty_shell(shbin):
    made = []

    def start(**kw):
        s = PtyShell(os.path.join(shbin, "sh"), **kw)
        made.append(s)
        return s
    yield start
    for s in made:
        s.close()
