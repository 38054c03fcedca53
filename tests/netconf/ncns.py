"""Network namespaces of the netconf tests.

A `NetNs` is a network and mount namespace held open by one sleeping process
that the test started; every command runs inside it through nsenter, behind
the guard of tests/lib/nsguard.py, so nothing here can touch the machine's own
interfaces, routes or ARP table.  /etc/hosts and /etc/resolv.conf are laid
over in the namespace's mount table: names come from the test's hosts file,
and the resolver asks 127.0.0.1 inside the namespace, where nothing answers,
so no query leaves it.

`private_mounts` runs one command in a further mount namespace after a setup
script (stand-ins laid over /proc/net or /proc/sys paths for that command
only); "$$" in the script is the pid the command then runs under.
"""
import os
import shlex
import subprocess
import tempfile

from obharness import PYTHON, cmdline, emu, ns_cmd, ns_enter_cmd, wait_for

TIMEOUT = 60


class NetNs:
    def __init__(self, hosts="127.0.0.1 localhost\n"):
        self.dir = tempfile.mkdtemp(prefix="ncns-")
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write(hosts)
        with open(os.path.join(self.dir, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        holder = (f"mount --bind {self.dir}/hosts /etc/hosts && "
                  f"mount --bind {self.dir}/resolv.conf /etc/resolv.conf && "
                  "ip link set lo up && exec sleep 600")
        self.proc = subprocess.Popen(ns_cmd(["bash", "-c", holder], pid=False, mount=True,
                                            net=True),
                                     stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        own = os.readlink("/proc/self/ns/net")

        def ready():
            try:
                return (os.readlink(f"/proc/{self.proc.pid}/ns/net") != own and
                        open(f"/proc/{self.proc.pid}/comm").read().strip() == "sleep")
            except OSError:
                return False
        if not wait_for(ready, 10):
            self.close()
            raise RuntimeError("namespace holder did not start")

    def cmd(self, argv):
        return ns_enter_cmd(self.proc.pid, list(argv), net=True, mount=True)

    def run(self, argv, input=None, timeout=TIMEOUT, check=False, env=None):
        if isinstance(input, str):
            input = input.encode()
        r = subprocess.run(self.cmd(argv), capture_output=True, input=input, timeout=timeout,
                           env=env)
        if r.returncode == 99 and b"nsguard: refusing" in r.stderr:
            raise RuntimeError(r.stderr.decode())
        if check and r.returncode != 0:
            raise AssertionError(f"{argv}: {r.returncode} {r.stderr.decode()}")
        return r

    def sh(self, script, **kw):
        return self.run(["bash", "-ec", script], **kw)

    def out(self, script):
        """Standard output of a setup or oracle script that must succeed."""
        return self.sh(script, check=True).stdout.decode()

    def ob(self, applet, *args, **kw):
        return self.run(cmdline("omnibin", args, argv0=applet), **kw)

    def private_mounts(self, setup, argv, **kw):
        script = "mount --make-rprivate / && " + setup + ' && exec "$@"'
        return self.run(["unshare", "--mount", "--propagation", "private", "bash", "-ec",
                         script, "sh"] + list(argv), **kw)

    def ob_with(self, setup, applet, *args, **kw):
        return self.private_mounts(setup, cmdline("omnibin", args, argv0=applet), **kw)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        subprocess.run(["rm", "-rf", self.dir], timeout=30)


def fakenet(directory):
    """Setup script that lays DIRECTORY over /proc/net for the command."""
    return f"mount --bind {shlex.quote(str(directory))} /proc/$$/net"


PY = PYTHON

# The target build runs under qemu-user on this little-endian host.  The
# kernel is the host's: its /proc/net tables carry the host's byte order and
# socket type numbers, and qemu translates only some of the network ioctls
# (SIOCSIFADDR and SIOCADDRT in their IPv4 forms, the queue length as 16
# bits, no device-private ioctls, no SIOCSIFVLAN).  Where that, and not this
# program, decides the outcome, a case is left to the native runs; the
# parsers' byte order is covered under the emulator by the unit tests, with
# lines made in the target's own order.
EMULATED = bool(emu())
BIG_ENDIAN_TARGET = EMULATED and "mipsel" not in " ".join(emu())
