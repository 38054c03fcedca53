#!/usr/bin/python3
"""Boots the gateway's root file system made by scripts/mkroot.sh.

init runs as process 1 in new user, pid, mount, UTS and network namespaces.
Its console is a new pseudo-terminal relayed to the terminal this command
was started from.  The gateway's eth0 is one end of a veth link whose other
end, lan0, lives in the network namespace NAME-lan (the gateway's LAN, where
a small web server offers the files of --serve).  When init stops the
system, the namespaces end with it and this command returns.

Nothing of the machine is touched: the only new interface is the veth pair
(both ends in the new namespaces), every mount is made in the gateway's own
mount namespace on an overlay over ROOT, and the user namespace keeps even
the gateway's root from changing anything that belongs to the machine (a
remount of a machine's file system, a signal to a machine's process).

  gateway-boot.py ROOT [--name NAME] [--serve DIR] [--boot-log FILE]
"""
import argparse
import ctypes
import fcntl
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import tty

LAN_IP, LAN_PEER, LAN_MASK = "192.168.1.1", "192.168.1.2", "255.255.255.0"

# Stage two runs inside the new namespaces, before init: it waits until the
# outside has mapped the ids and made the link, then lays the root over
# ROOT, gives it its own /dev with the console, and becomes init.
STAGE2 = r"""
set -e
read -r _ <&3
exec 3<&-
ROOT=$1 PTS=$2 TOP=$3 PREMOUNT_PROC=$4
mount -t tmpfs -o mode=0755 gateway "$TOP"
mkdir "$TOP/upper" "$TOP/work" "$TOP/root"
mount -t overlay -o "lowerdir=$ROOT,upperdir=$TOP/upper,workdir=$TOP/work" gateway "$TOP/root"
R=$TOP/root
mount -t tmpfs -o mode=0755,nosuid gateway-dev "$R/dev"
for d in null zero full random urandom tty; do
    touch "$R/dev/$d"
    mount --bind "/dev/$d" "$R/dev/$d"
done
touch "$R/dev/console"
mount --bind "$PTS" "$R/dev/console"
# init's log device is a plain file on this gateway
: > "$R/dev/tty5"
hostname gateway
if [ -n "$PREMOUNT_PROC" ]; then
    mount -t proc proc "$R/proc"
fi
cd "$R"
exec setpriv --pdeathsig KILL env -i TERM="${TERM:-linux}" ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} "$(command -v chroot)" . /sbin/init
"""


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, **kw)


def die(text):
    sys.stderr.write("gateway-boot: %s\n" % text)
    sys.exit(1)


def refuse_unsafe(args):
    """Refuses every case in which the machine could be touched."""
    if os.geteuid() != 0:
        die("needs root to make its namespaces: run it with sudo")
    root = os.path.realpath(args.root)
    if root == "/" or not os.path.isfile(os.path.join(root, "etc/inittab")) \
            or not os.path.lexists(os.path.join(root, "sbin/init")):
        die("%s is not a gateway root made by scripts/mkroot.sh" % root)
    for tool in ("ip", "unshare", "chroot", "hostname", "setpriv"):
        if not shutil.which(tool):
            die("%s is missing" % tool)
    names = subprocess.run(["ip", "netns", "list"], capture_output=True,
                           text=True).stdout.split()
    if args.name + "-lan" in names:
        die("network namespace %s-lan exists: is a gateway running already?"
            % args.name)
    # the user namespace is what keeps the gateway's root away from the
    # machine: without one, nothing here is started
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount",
                            "--pid", "--fork", "true"], capture_output=True)
    if probe.returncode != 0:
        die("user and pid namespaces are not available here")
    return root


def wait_for(cond, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.005)
    raise RuntimeError("timed out waiting for " + what)


def netns_mounted(name):
    """Whether a mount of the machine's mount namespace still holds NAME."""
    with open("/proc/self/mountinfo") as f:
        return any(l.split()[4] == "/run/netns/" + name for l in f)


def remove_netns(name):
    """Deletes the named network namespace, again while a mount of it is
    left (a mount that another program's namespace work propagated), for at
    most five seconds; says so when it stays."""
    end = time.monotonic() + 5
    while True:
        r = run("ip", "netns", "del", name, check=False)
        if not netns_mounted(name) and not os.path.exists("/run/netns/" + name):
            return
        if time.monotonic() >= end:
            sys.stderr.write("gateway-boot: cannot remove the network namespace %s: %s\n"
                             % (name, r.stderr.decode(errors="replace").strip()))
            return
        time.sleep(0.05)


def ns_of(pid, kind):
    try:
        return os.readlink("/proc/%d/ns/%s" % (pid, kind))
    except OSError:
        return None


def copy_winsize(src_fd, dst_fd):
    try:
        ws = fcntl.ioctl(src_fd, termios.TIOCGWINSZ, b"\0" * 8)
        fcntl.ioctl(dst_fd, termios.TIOCSWINSZ, ws)
    except OSError:
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("root")
    ap.add_argument("--name", default="gateway")
    ap.add_argument("--serve", help="folder offered over HTTP on the LAN end")
    ap.add_argument("--pid-file", help="where init's process id is written "
                    "(default /run/NAME.pid)")
    ap.add_argument("--premount-proc", action="store_true",
                    help="mount /proc before init starts (for sanitizer builds)")
    args = ap.parse_args()
    root = refuse_unsafe(args)
    lan_ns = args.name + "-lan"

    master, slave = os.openpty()
    pts = os.ttyname(slave)
    if sys.stdin.isatty():
        copy_winsize(0, slave)
    else:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    top = "/run/%s-top" % args.name
    os.makedirs(top, exist_ok=True)
    go_r, go_w = os.pipe()

    # a signal that would end this command ends the gateway with it
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    pid = os.fork()
    if pid == 0:
        os.setsid()
        # unshare, and through setpriv init, die with the one before them
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        os.dup2(go_r, 3)
        for fd in (slave, master, go_r, go_w):
            if fd > 3:
                os.close(fd)
        os.execvp("unshare", ["unshare", "--user", "--net", "--mount", "--uts",
                              "--pid", "--fork", "--propagation", "private",
                              "--", "/bin/bash", "-c", STAGE2, "stage2",
                              root, pts, top, "1" if args.premount_proc else ""])
    os.close(go_r)
    os.close(slave)
    web = None
    saved = None
    status = 1
    try:
        # unshare has made the namespaces once its user namespace differs
        wait_for(lambda: ns_of(pid, "net") not in (None, ns_of(os.getpid(), "net")),
                 10, "the namespaces")
        for name in ("uid_map", "gid_map"):
            with open("/proc/%d/%s" % (pid, name), "w") as f:
                f.write("0 0 65536\n")
        run("ip", "netns", "add", lan_ns)
        run("ip", "-n", lan_ns, "link", "add", "lan0", "type", "veth", "peer",
            "name", "eth0", "netns", str(pid))
        run("ip", "-n", lan_ns, "addr", "add", LAN_PEER + "/24", "dev", "lan0")
        run("ip", "-n", lan_ns, "link", "set", "lan0", "up")
        run("ip", "-n", lan_ns, "link", "set", "lo", "up")
        if args.serve:
            web = subprocess.Popen(
                ["ip", "netns", "exec", lan_ns, sys.executable, "-m", "http.server",
                 "80", "--bind", LAN_PEER, "--directory", args.serve],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True)
        os.write(go_w, b"go\n")
        os.close(go_w)
        # init is unshare's only child, process 1 of the new pid namespace
        kids = "/proc/%d/task/%d/children" % (pid, pid)
        wait_for(lambda: open(kids).read().split(), 10, "init")
        pid_file = args.pid_file or "/run/%s.pid" % args.name
        with open(pid_file, "w") as f:
            f.write(open(kids).read().split()[0] + "\n")

        if sys.stdin.isatty():
            saved = termios.tcgetattr(0)
            tty.setraw(0)
            signal.signal(signal.SIGWINCH, lambda *_: copy_winsize(0, master))
        status = relay(master, pid)
    finally:
        try:
            if os.waitpid(pid, os.WNOHANG) == (0, 0):
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        except ChildProcessError:
            pass
        if saved is not None:
            termios.tcsetattr(0, termios.TCSAFLUSH, saved)
        if web:
            os.killpg(web.pid, signal.SIGTERM)
            web.wait(5)
        remove_netns(lan_ns)
        try:
            os.unlink(args.pid_file or "/run/%s.pid" % args.name)
        except OSError:
            pass
        try:
            os.rmdir(top)
        except OSError:
            pass
    print("\r\ngateway-boot: the gateway has stopped (%s)" % status)
    return 0


def relay(master, pid):
    """Copies between this terminal and the console until init has ended."""
    fds = [master]
    if sys.stdin.isatty() or not os.isatty(0):
        fds.append(0)
    while True:
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            drain(master)
            return describe(st)
        try:
            ready, _, _ = select.select(fds, [], [], 0.2)
        except InterruptedError:
            continue
        if master in ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            if data:
                os.write(1, data)
        if 0 in ready:
            data = os.read(0, 4096)
            if data:
                os.write(master, data)
            else:
                fds.remove(0)


def drain(master):
    while select.select([master], [], [], 0.05)[0]:
        try:
            data = os.read(master, 65536)
        except OSError:
            return
        if not data:
            return
        os.write(1, data)


def describe(st):
    if os.WIFSIGNALED(st):
        return "init ended by %s" % signal.Signals(os.WTERMSIG(st)).name
    return "exit status %d" % os.WEXITSTATUS(st)


if __name__ == "__main__":
    sys.exit(main())
