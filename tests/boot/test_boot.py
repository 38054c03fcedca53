"""The gateway boots: init as process 1 of new namespaces runs rcS, offers the
console shell, serves FTP over the LAN link, and halts back to the caller.

One boot, one session on its console (a pseudo-terminal), checked step by
step; the machine's own interfaces and mounts are compared before and after.
"""
import os
import subprocess
import sys
import time

import pexpect
import pytest

pytestmark = pytest.mark.native_only

SRC = os.environ.get("OB_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BUILD = os.environ.get("OB_BINARY_DIR", os.path.join(SRC, "build/release"))
PROMPT = "gateway# "
GW, PEER = "192.168.1.1", "192.168.1.2"


def machine_state():
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
    with open("/proc/self/mountinfo") as f:
        mounts = sorted(" ".join(l.split()[3:5]) for l in f)
    return sorted(l.split(":", 2)[1].strip() for l in links.splitlines()), mounts


def ns_members(pidns):
    """The processes of the machine that live in the pid namespace PIDNS."""
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink(f"/proc/{p}/ns/pid") == pidns:
                    found.append(int(p))
            except OSError:
                pass
    return found


def lan(*cmd, **kw):
    return subprocess.run(["ip", "netns", "exec", NAME + "-lan", *cmd], capture_output=True,
                          timeout=20, **kw)


NAME = f"gwt{os.getpid()}"


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    root = tmp_path_factory.mktemp("root") / "gw"
    serve = tmp_path_factory.mktemp("lan")
    (serve / "firmware.bin").write_bytes(bytes(range(256)) * 64)
    subprocess.run(["bash", f"{SRC}/scripts/mkroot.sh", BUILD, str(root)], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    before = machine_state()
    pidfile = tmp_path_factory.mktemp("run") / "init.pid"
    args = [f"{SRC}/scripts/gateway-boot.py", str(root), "--name", NAME, "--serve", str(serve),
            "--pid-file", str(pidfile)]
    if os.environ.get("OB_SANITIZE") in ("1", "ON", "TRUE", "true"):
        args.append("--premount-proc")
    t0 = time.monotonic()
    child = pexpect.spawn(sys.executable, args, timeout=30, encoding="utf-8",
                          codec_errors="replace", dimensions=(40, 120))
    child.logfile_read = open(tmp_path_factory.mktemp("log") / "console.log", "w")
    yield child, root, before, pidfile, t0
    if child.isalive():
        child.terminate(force=True)
    subprocess.run(["ip", "netns", "del", NAME + "-lan"], stderr=subprocess.DEVNULL)


def run(child, command, expect=None, timeout=20):
    child.sendline(command)
    if expect:
        child.expect(expect, timeout=timeout)
    child.expect_exact(PROMPT, timeout=timeout)
    return child.before


def test_boot_console_ftp_and_halt(gateway):
    child, root, before, pidfile, t0 = gateway
    child.expect_exact("init started:")
    child.expect_exact("gateway: boot finished, LAN address " + GW)
    child.expect_exact("Please press Enter to activate this console.")
    boot_seconds = time.monotonic() - t0
    child.send("\r")
    child.expect_exact(PROMPT)
    pidns = os.readlink(f"/proc/{int(pidfile.read_text())}/ns/pid")
    assert pidns != os.readlink("/proc/self/ns/pid")

    # the console shell: a pipeline, a background job, the process list
    run(child, "echo one two three | sed 's/two/2/'", "one 2 three")
    run(child, "sleep 30 &")
    out = run(child, "jobs")
    assert "Running" in out and "sleep 30" in out
    out = run(child, "ps")
    assert "init" in out and "ferryd" in out and "sleep 30" in out
    run(child, "kill %1")

    # the network the boot script made
    out = run(child, "ifconfig eth0")
    assert "inet addr:" + GW in out and "Mask:255.255.255.0" in out and "UP" in out
    out = run(child, "route -n")
    assert PEER in out
    out = run(child, f"ping -c 2 {PEER}", timeout=30)
    assert "2 packets transmitted, 2 packets received" in out

    # a download from the LAN's web server
    out = run(child, f"wget -g -r /firmware.bin -l /tmp/fw.bin {PEER}; echo status=$?", timeout=30)
    assert "status=0" in out
    out = run(child, "ls -l /tmp/fw.bin")
    assert "16384" in out

    # FTP from outside over the veth link: a file out of USB storage, one in
    r = lan("curl", "-s", "--max-time", "10", f"ftp://demo:demo@{GW}/usb1_1/hello.txt")
    assert r.returncode == 0 and r.stdout == (root / "mnt/usb1_1/hello.txt").read_bytes()
    up = root.parent / "up.txt"
    up.write_text("uploaded from the LAN\n")
    r = lan("curl", "-s", "--max-time", "10", "-T", str(up), f"ftp://demo:demo@{GW}/usb1_1/")
    assert r.returncode == 0, r.stderr
    out = run(child, "cat /mnt/usb1_1/up.txt")
    assert "uploaded from the LAN" in out

    members = ns_members(pidns)
    assert len(members) >= 3  # init, the console shell, ferryd

    # the stop: init's texts in its order, then the namespaces are gone
    child.sendline("halt")
    texts = ["The system is going down NOW!", "Sending SIGTERM to all processes",
             "Sending SIGKILL to all processes", "Requesting system halt"]
    for t in texts:
        child.expect_exact(t, timeout=30)
    child.expect_exact("the gateway has stopped", timeout=30)
    child.expect(pexpect.EOF, timeout=10)
    child.close()
    assert child.exitstatus == 0
    deadline = time.monotonic() + 10
    while ns_members(pidns) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert ns_members(pidns) == []
    assert not any(os.path.exists(f"/proc/{p}") and os.readlink(f"/proc/{p}/ns/pid") == pidns
                   for p in members)
    assert machine_state() == before
    assert boot_seconds < 20
