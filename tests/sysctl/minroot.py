"""A small root for init to boot in, as process 1 of its own pid, mount,
UTS, network and user namespaces (behind the guard).  The root holds our
omnibin with its links, the C library (bound from the machine read-only),
python3 and rootstub.py under the names of the stand-in programs,
/bin/sh (our shell, or a stand-in: the machine's shell is never run), /dev/null, and
/dev/tty5 as a plain file that catches init's log.  /out is the folder the
stand-ins write to; the test reads it when init is gone."""
import os
import re
import shlex
import signal
import subprocess
import tempfile
import time

from obharness import ns_cmd, prog, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "rootstub.py")
DIRS = {"DIR_ROOT": "", "DIR_BIN": "bin", "DIR_SBIN": "sbin", "DIR_USR_BIN": "usr/bin",
        "DIR_USR_SBIN": "usr/sbin"}
STUB_NAMES = ["rec", "hold", "dialmon", "stamp", "later"]


def applets():
    src = os.environ.get("OB_SOURCE_DIR", os.path.join(HERE, "..", ".."))
    with open(os.path.join(src, "omnibin", "frame", "applets.def")) as f:
        return re.findall(r'^APPLET\("([^"]+)", \w+, (\w+)\)', f.read(), re.M)


_shim = []


def shim():
    """argv0shim, built once per test run."""
    if not _shim:
        # in the build tree (a folder of its own elsewhere); test files
        # running side by side each build it and rename it into place
        d = os.environ.get("OB_BINARY_DIR") or tempfile.mkdtemp(prefix="ob-argv0shim-")
        path = os.path.join(d, "sysctl-argv0shim")
        tmp = f"{path}.{os.getpid()}"
        subprocess.run(["cc", "-O1", "-o", tmp, os.path.join(HERE, "argv0shim.c")], check=True)
        os.replace(tmp, path)
        _shim.append(path)
    return _shim[0]


class MiniRoot:
    def __init__(self, base, inittab=None, our_shell=False):
        self.base = str(base)
        self.root = os.path.join(self.base, "root")
        self.out = os.path.join(self.root, "out")
        for d in ("bin", "sbin", "usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "etc/init.d",
                  "dev", "proc", "tmp", "var", "out"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        os.symlink("usr/lib", os.path.join(self.root, "lib"))
        os.symlink("usr/lib64", os.path.join(self.root, "lib64"))
        for name in ("bin/omnibin", "usr/bin/python3", "dev/null", "dev/tty5"):
            open(os.path.join(self.root, name), "w").close()
        for name, d in applets():
            path = os.path.join(self.root, DIRS[d], name)
            if name != "sh" or our_shell:
                os.symlink("/bin/omnibin", path)
        with open(STUB) as f:
            text = f.read()
        for name in STUB_NAMES + ["rootstub.py"]:
            path = os.path.join(self.root, "bin", name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.binds = [(prog("omnibin"), "bin/omnibin"), ("/usr/bin/python3", "usr/bin/python3"),
                      ("/dev/null", "dev/null")]
        if not our_shell:
            open(os.path.join(self.root, "bin", "sh"), "w").close()
            self.binds.append((shim(), "bin/sh"))
        if inittab is not None:
            self.write("etc/inittab", inittab)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def bind(self, source, name):
        """Binds SOURCE (a device, such as a pty slave) over NAME in the root."""
        path = os.path.join(self.root, name)
        if not os.path.exists(path):
            open(path, "w").close()
        self.binds.append((source, name))

    def read(self, name):
        try:
            with open(os.path.join(self.root, name), newline="") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def lines(self, name):
        return self.read(name).splitlines()

    def log(self):
        """init's log (/dev/tty5) as its messages, without the "\\r...\\n" frame."""
        text = self.read("dev/tty5")
        assert all(m.startswith("\r") for m in text.split("\n")[:-1]), repr(text)
        return [m[1:] for m in text.split("\n")[:-1]]

    def command(self, args=(), as_pid1=True, name="/sbin/init"):
        setup = ["set -e", f"R={shlex.quote(self.root)}"]
        setup += [f"mount --bind {shlex.quote(s)} $R/{n}" for s, n in self.binds]
        setup += ["mount --bind -o ro /usr/lib $R/usr/lib", "mount --bind -o ro /usr/lib64 $R/usr/lib64",
                  "mount -t proc proc $R/proc"]
        run = shlex.join(["chroot", self.root, name] + list(args))
        setup.append(("exec " + run) if as_pid1 else (run + "; sleep 30"))
        cmd = ns_cmd(["bash", "-c", "\n".join(setup)], user=True, pid=True, mount=True,
                     net=True, uts=True)
        # should the test give up on it, the namespace ends with unshare
        return cmd[:1] + ["--kill-child"] + cmd[1:]

    def start(self, args=(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
              stderr=subprocess.PIPE, env=None, **kw):
        if env is None:
            # what a kernel gives process 1: no terminal type of the caller's
            env = {k: v for k, v in os.environ.items() if k not in ("TERM", "CONSOLE", "console")}
        self.proc = subprocess.Popen(self.command(args, **kw), stdin=stdin, stdout=stdout,
                                     stderr=stderr, env=env)
        return self.proc

    def init_pid(self):
        """init's process id outside its namespace: unshare's only child."""
        path = f"/proc/{self.proc.pid}/task/{self.proc.pid}/children"
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(path) as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
            time.sleep(0.02)
        raise AssertionError("no init process")

    def signal(self, sig):
        os.kill(self.init_pid(), sig)

    def wait(self, timeout=30):
        """Waits for the namespace to end; returns (status as a shell shows
        it, stdout, stderr)."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # unshare, our own child: the namespace goes with it
            out, err = self.proc.communicate()
            raise
        rc = self.proc.returncode
        return (128 - rc if rc < 0 else rc), (out or b"").decode(), (err or b"").decode()

    def wait_for(self, cond, timeout=10):
        return wait_for(cond, timeout)


SIGHUP_EXIT = 128 + signal.SIGHUP    # reboot(RESTART) ends a pid namespace so
SIGINT_EXIT = 128 + signal.SIGINT    # and HALT, POWER_OFF so
