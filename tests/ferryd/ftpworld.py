"""The test world of ferryd: a server namespace (its own network and mount
namespaces, tmpfs on /var, /mnt and /srv, the test accounts bound over the
account files, a br0 bridge) with a LAN and a WAN peer namespace, plus
clients: a raw line client, ftplib, curl and lftp.

The test process reaches the server namespace's files through /proc/PID/root
and makes its sockets there by entering the network namespace for a moment.
"""
import contextlib
import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from obharness import ns_cmd, ns_enter_cmd, outer_namespaces, prog

CLONE_NEWNET = 0x40000000
HOST_NET = os.stat("/proc/self/ns/net").st_ino  # the namespace this runner started in
_libc = ctypes.CDLL(None, use_errno=True)

PASSWORDS = {"root": "rootpw", "ftpu": "pw", "adm": "pw", "lanu": "pw"}

PASSWD = """root:x:0:0:root:/root:/bin/bash
ftpu:x:2001:2001:ftp user:/mnt:/bin/sh
adm:x:2002:2002:admin:/srv/adm:/bin/sh
lanu:x:2003:2003:FTP User:/srv/lanu:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
"""
GROUP = """root:x:0:
ftpu:x:2001:
adm:x:2002:
lanu:x:2003:
grp:x:3000:ftpu
nogroup:x:65534:
"""
SHELLS = "/bin/sh\n/bin/bash\n"
HOSTS = "127.0.0.1 localhost\n::1 localhost\n"
# account and host lookups from the files only: no name lookup leaves the machine
NSSWITCH = "passwd: files\ngroup: files\nshadow: files\nhosts: files\n"

SETUP = r"""
set -e
ip link set lo up
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
for d in /var /mnt /srv; do mount -t tmpfs -o mode=0755 t $d; done
mkdir -p /var/run /mnt/usb1_1 /mnt/other /srv/adm /srv/lanu /srv/bob
chmod 0777 /mnt/usb1_1 /mnt/other
chown 2003:2003 /srv/lanu
for f in passwd shadow group shells hosts nsswitch.conf; do mount --bind "$T/$f" /etc/$f; done
if [ -n "$FAKE_DEV" ]; then
  # a private /dev, so a test can stand in for the system log at /dev/log
  mkdir -p /var/.dev && mount -t tmpfs -o mode=0755 t /var/.dev
  for n in null zero random urandom; do touch /var/.dev/$n; mount --bind /dev/$n /var/.dev/$n; done
  mount --move /var/.dev /dev 2>/dev/null || mount --bind /var/.dev /dev
fi
ip link add br0 type bridge
ip link set br0 up
ip addr add 192.168.1.1/24 dev br0
ip addr add fd00:1::1/64 dev br0 nodad
echo ready
exec sleep infinity
"""

PEER = r"""
set -e
ip link set lo up
echo ready
exec sleep infinity
"""


def server_env():
    """The environment ferryd runs with.  Sessions change root, after which
    the leak checker of a sanitizer build cannot read /proc: it stays off,
    the other checks stay on."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ, ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")


def _hash(pw):
    return subprocess.run(["openssl", "passwd", "-6", "-salt", "ferrydtestsalt", pw],
                          capture_output=True, check=True, text=True).stdout.strip()


def _wait_ready(p, timeout=10):
    deadline = time.monotonic() + timeout
    buf = b""
    while time.monotonic() < deadline:
        r, _, _ = select.select([p.stdout], [], [], 0.2)
        if r:
            chunk = os.read(p.stdout.fileno(), 256)
            if not chunk:
                break
            buf += chunk
            if b"ready" in buf:
                return
    raise RuntimeError("namespace did not come up: " + buf.decode(errors="replace") +
                       (p.stderr.read().decode(errors="replace") if p.poll() is not None else ""))


class Holder:
    """A process that keeps a set of namespaces alive."""

    def __init__(self, script, env, mount):
        self.proc = subprocess.Popen(
            ns_cmd(["bash", "-c", script], pid=False, mount=mount, net=True),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, start_new_session=True)
        _wait_ready(self.proc)
        self.pid = self.proc.pid
        if os.stat(f"/proc/{self.pid}/ns/net").st_ino == HOST_NET:
            raise RuntimeError("holder is in the machine's network namespace")

    def run(self, cmd, mount=False, timeout=30, check=True, **kw):
        if isinstance(cmd, str):
            cmd = ["bash", "-c", cmd]
        r = subprocess.run(ns_enter_cmd(self.pid, cmd, net=True, mount=mount),
                           capture_output=True, timeout=timeout, **kw)
        if check and r.returncode != 0:
            raise RuntimeError(f"{cmd}: {r.returncode} {r.stderr.decode(errors='replace')}")
        return r

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@contextlib.contextmanager
def in_netns(pid):
    """Runs the block with this thread in the network namespace of PID;
    sockets made inside stay there."""
    own = os.open(f"/proc/self/task/{threading_id()}/ns/net", os.O_RDONLY)
    target = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if os.fstat(target).st_ino == os.fstat(own).st_ino:
            if os.fstat(own).st_ino == HOST_NET:
                raise RuntimeError("refusing: target is the machine's namespace")
            yield  # already there
            return
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            yield
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)


def threading_id():
    return threading.get_native_id()


class World:
    def __init__(self, lanwan=True, fake_dev=False):
        self.tmp = tempfile.mkdtemp(prefix="ferryd-test-")
        shadow = "".join(f"{u}:{_hash(pw)}:19000:0:99999:7:::\n" for u, pw in PASSWORDS.items())
        shadow += "nobody:*:19000:0:99999:7:::\n"
        for name, text in (("passwd", PASSWD), ("group", GROUP), ("shadow", shadow),
                           ("shells", SHELLS), ("hosts", HOSTS), ("nsswitch.conf", NSSWITCH)):
            with open(os.path.join(self.tmp, name), "w") as f:
                f.write(text)
        os.chmod(os.path.join(self.tmp, "shadow"), 0o600)
        env = dict(os.environ, T=self.tmp, FAKE_DEV="1" if fake_dev else "")
        self.srv = Holder(SETUP, env, mount=True)
        self.pid = self.srv.pid
        self.lan = self.wan = None
        self.daemon = None
        if lanwan:
            self.lan = Holder(PEER, env, mount=False)
            self.wan = Holder(PEER, env, mount=False)
            self.srv.run(f"""set -e
ip link add vlan0 type veth peer name eth0 netns {self.lan.pid}
ip link set vlan0 master br0 up
ip link add vwan0 type veth peer name eth0 netns {self.wan.pid}
ip addr add 10.9.0.1/24 dev vwan0
ip addr add fe80::1/64 dev br0 nodad
ip addr add fe80::1/64 dev vwan0 nodad
ip link set vwan0 up""")
            self.lan.run("""set -e
ip addr add 192.168.1.2/24 dev eth0
ip addr add fd00:1::2/64 dev eth0 nodad
ip addr add fe80::2/64 dev eth0 nodad
ip link set eth0 up""")
            self.wan.run("""set -e
ip addr add 10.9.0.2/24 dev eth0
ip addr add fe80::2/64 dev eth0 nodad
ip link set eth0 up""")

    # ---- files of the server namespace ------------------------------------------
    def path(self, p):
        return f"/proc/{self.pid}/root{p}"

    def write(self, p, text, mode=None):
        with open(self.path(p), "w" if isinstance(text, str) else "wb") as f:
            f.write(text)
        if mode is not None:
            os.chmod(self.path(p), mode)

    def read(self, p, binary=False):
        with open(self.path(p), "rb" if binary else "r", errors=None if binary else "replace") as f:
            return f.read()

    def status_log(self):
        try:
            return self.read("/var/ferryd.status")
        except FileNotFoundError:
            return ""

    def register(self):
        """In-use records of the session register: [(pid, user, host)]."""
        try:
            data = self.read("/var/run/ferrydutmp", binary=True)
        except FileNotFoundError:
            return []
        out = []
        for off in range(0, len(data) - 335, 336):
            rec = data[off:off + 336]
            if rec[0]:
                pid = int.from_bytes(rec[4:8], sys.byteorder)
                user = rec[8:73].split(b"\0")[0].decode()
                host = rec[73:329].split(b"\0")[0].decode()
                out.append((pid, user, host))
        return out

    def conf(self, body="", extra=""):
        """Writes /var/ferryd.conf with BODY in the global section."""
        self.write("/var/ferryd.conf", "global {\n" + body + "\n}\n" + extra)

    # ---- the daemon ----------------------------------------------------------
    def start(self, body="", extra="", args=("-D",), acl=None, port=21):
        self.stop()
        self.conf(body, extra)
        for f in ("/var/run/ferrydutmp", "/var/ferryd.status"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path(f))
        if acl is None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path("/var/AclServices.conf"))
        else:
            self.write("/var/AclServices.conf", acl)
        self.daemon = subprocess.Popen(
            ns_enter_cmd(self.pid, [prog("ferryd")] + list(args), net=True, mount=True),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True, env=server_env())
        self.wait_listening(port)
        return self.daemon

    def listening_ports(self):
        ports = set()
        for f in ("tcp", "tcp6"):
            with open(f"/proc/{self.pid}/net/{f}") as fh:
                for line in fh.readlines()[1:]:
                    parts = line.split()
                    if parts[3] == "0A":
                        ports.add(int(parts[1].rsplit(":", 1)[1], 16))
        return ports

    def wait_listening(self, port=21, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if port in self.listening_ports():
                return
            if self.daemon is not None and self.daemon.poll() not in (None, 0):
                raise RuntimeError("ferryd exited: " + self.daemon.stderr.read().decode())
            time.sleep(0.02)
        raise RuntimeError(f"ferryd does not listen on {port}")

    def stop(self):
        if self.daemon is not None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.daemon.pid, signal.SIGKILL)
            self.daemon.wait(timeout=10)
            self.daemon = None
            # sessions of the killed daemon are in its process group too
            self.wait_no_sessions()

    def sessions(self):
        """Pids of ferryd processes in the server namespace."""
        ino = os.stat(f"/proc/{self.pid}/ns/mnt").st_ino
        out = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                if os.stat(f"/proc/{d}/ns/mnt").st_ino != ino:
                    continue
                exe = os.readlink(f"/proc/{d}/exe")
            except OSError:
                continue
            if os.path.basename(exe).startswith("ferryd"):
                out.append(int(d))
        return out

    def wait_no_sessions(self, timeout=5):
        deadline = time.monotonic() + timeout
        while self.sessions() and time.monotonic() < deadline:
            time.sleep(0.02)

    def ns(self, peer=None):
        return in_netns((peer or self.srv).pid)

    def close(self):
        self.stop()
        for h in (self.lan, self.wan, self.srv):
            if h is not None:
                h.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- clients ---------------------------------------------------------------
    def raw(self, host="127.0.0.1", port=21, peer=None, timeout=5):
        with self.ns(peer):
            return Raw(host, port, timeout)

    def tool(self, cmd, peer=None, timeout=30, **kw):
        """Runs a client program (curl, lftp) in the server or a peer namespace."""
        h = peer or self.srv
        return h.run(cmd, check=False, timeout=timeout, **kw)

    def inetd(self, conf_body="", args=(), timeout=10, conf_text=None):
        """One inetd-mode session: returns (Raw client, Popen of ferryd)."""
        if conf_text is None:
            self.conf(conf_body)
        else:
            self.write("/var/ferryd.conf", conf_text)
        with self.ns():
            ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            ls.bind(("127.0.0.1", 0))
            ls.listen(1)
            client = Raw("127.0.0.1", ls.getsockname()[1], timeout, greet=False)
            conn, _ = ls.accept()
            ls.close()
        p = subprocess.Popen(
            ns_enter_cmd(self.pid, [prog("ferryd"), "-i"] + list(args), net=True, mount=True),
            stdin=conn, stdout=conn, stderr=conn, start_new_session=True, env=server_env())
        conn.close()
        return client, p


class Raw:
    """A line client for exact replies."""

    def __init__(self, host, port, timeout=5, greet=True):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.s = socket.socket(fam, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        if "%" in host:  # a link-local address with its interface
            addr, ifname = host.split("%")
            self.s.connect((addr, port, 0, socket.if_nametoindex(ifname)))
        else:
            self.s.connect((host, port))
        self.buf = b""
        self.greeting = self.reply() if greet else None

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                if self.buf:
                    out, self.buf = self.buf, b""
                    return out
                return None
            self.buf += chunk
        out, self.buf = self.buf.split(b"\n", 1)
        return out + b"\n"

    def reply(self):
        """A whole reply, its lines joined (CR LF kept); None at EOF."""
        lines = []
        while True:
            ln = self.line()
            if ln is None:
                return b"".join(lines).decode(errors="replace") if lines else None
            lines.append(ln)
            if re.match(rb"^\d{3} ", ln) or re.match(rb"^\d{3}\r?\n$", ln):
                return b"".join(lines).decode(errors="replace")

    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode())

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.reply()

    def eof(self, timeout=3):
        """True when the server closes the connection within TIMEOUT."""
        self.s.settimeout(timeout)
        try:
            while True:
                ln = self.line()
                if ln is None:
                    return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def data(self, rcvbuf=None):
        """EPSV and the data connection to it (made in the caller's network
        namespace), with RCVBUF as its receive buffer when given."""
        r = self.cmd("EPSV")
        assert r.startswith("229 "), r
        port = int(r.split("|||")[1].split("|")[0])
        d = socket.socket(socket.AF_INET6 if self.s.family == socket.AF_INET6 else socket.AF_INET)
        if rcvbuf:
            d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        d.settimeout(10)
        d.connect((self.s.getpeername()[0], port))
        return d

    def login(self, user="ftpu", pw=None):
        assert self.cmd(f"USER {user}").startswith("331")
        return self.cmd(f"PASS {pw if pw is not None else PASSWORDS.get(user, 'pw')}")

    def close(self):
        self.s.close()
