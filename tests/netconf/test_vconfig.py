"""vconfig: this kernel has no VLAN support, so the real ioctl's failure is
tested for real, and the requests themselves through a preloaded stand-in of
the VLAN layer with a made-up /proc/net/vlan/config."""
import os
import struct

import pytest

from ncns import EMULATED, fakenet
from obharness import emu, prog


def shim_path():
    path = os.path.join(os.environ["OB_BINARY_DIR"], "tests", "netconf", "libvlanshim.so")
    assert os.path.exists(path), path
    return path


@pytest.fixture
def vlan_net(tmp_path):
    d = tmp_path / "net"
    (d / "vlan").mkdir(parents=True)
    (d / "vlan" / "config").write_text("VLAN Dev name    | VLAN ID\n"
                                       "Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n")
    return d


def run_shimmed(ns, vlan_net, tmp_path, args, errno=None):
    log = tmp_path / "shim.log"
    log.write_text("")
    env = dict(os.environ, VLAN_SHIM_LOG=str(log))
    if errno is not None:
        env["VLAN_SHIM_ERRNO"] = str(errno)
    if os.environ.get("OB_SANITIZE") in ("1", "ON", "TRUE"):
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0"
    if emu():
        cmd = emu() + ["-E", f"LD_PRELOAD={shim_path()}", "-0", "vconfig", prog("omnibin")]
    else:
        # into vconfig only, not into the namespace tools before it
        cmd = ["env", f"LD_PRELOAD={shim_path()}", "/usr/bin/python3", "-c", "import os,sys; os.execv(sys.argv[1], sys.argv[2:])",
               prog("omnibin"), "vconfig"]
    r = ns.private_mounts(fakenet(vlan_net), cmd + list(args), env=env)
    lines = log.read_text().splitlines()
    assert "loaded" in lines
    return r, [ln.split() for ln in lines if ln != "loaded"]


def request_bytes(order, cmd, dev, value, qos):
    fmt = ("<" if order == "le" else ">") + "i24sI20xh2x"
    b = struct.pack(fmt, cmd, dev.encode(), value, qos)
    assert len(b) == 56
    return b.hex()


@pytest.mark.parametrize("args,cmd,dev,value,qos", [
    (["add", "a0", "5"], 0, "a0", 5, 0),
    (["ADD", "a0", "4095"], 0, "a0", 4095, 0),
    (["rem", "a0.5"], 1, "a0.5", 0, 0),
    (["set_ingress_map", "a0.5", "4000000000", "7"], 2, "a0.5", 4000000000, 7),
    (["set_egress_map", "a0.5", "3", "7"], 3, "a0.5", 3, 7),
    (["set_name_type", "dev_plus_vid_no_pad"], 6, "", 3, 0),
    (["Set_Name_Type", "VLAN_PLUS_VID"], 6, "", 0, 0),
    (["set_flag", "a0.5", "1", "7"], 7, "a0.5", 1, 7),
    (["nfmark_to_priority", "a0.5", "29"], 10, "a0.5", 29, 0),
    (["add", "abcdefghijklmno", "5"], 0, "abcdefghijklmno", 5, 0),
])
def test_requests_reach_the_vlan_layer(ns, vlan_net, tmp_path, args, cmd, dev, value, qos):
    r, reqs = run_shimmed(ns, vlan_net, tmp_path, args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert len(reqs) == 1
    order, *fields = reqs[0]
    hexbytes = fields[-1]
    assert hexbytes == request_bytes(order, cmd, dev, value, qos)
    if emu():
        assert order == "be"


@pytest.mark.parametrize("args,message", [
    (["add", "a0", "4096"], b"vconfig: number 4096 is not in 0..4095 range\n"),
    (["set_egress_map", "a0.5", "3", "8"], b"vconfig: number 8 is not in 0..7 range\n"),
    (["set_flag", "a0.5", "2", "1"], b"vconfig: number 2 is not in 0..1 range\n"),
    (["set_flag", "a0.5", "1", "8"], b"vconfig: number 8 is not in 0..7 range\n"),
    (["nfmark_to_priority", "a0.5", "30"], b"vconfig: number 30 is not in 0..29 range\n"),
    (["add", "a0", "x"], b"vconfig: invalid number 'x'\n"),
    # the name is checked before the numbers
    (["add", "abcdefghijklmnop", "99999"], b"vconfig: if_name >= 16 chars\n"),
])
def test_bad_arguments_send_nothing(ns, vlan_net, tmp_path, args, message):
    r, reqs = run_shimmed(ns, vlan_net, tmp_path, args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)
    assert reqs == []


@pytest.mark.parametrize("args", [
    [], ["frob", "a0"], ["add", "a0"], ["add", "a0", "5", "6"], ["rem"],
    ["set_name_type", "frob"], ["set_flag", "a0.5", "1"],
])
def test_usage(ns, vlan_net, tmp_path, args):
    r, reqs = run_shimmed(ns, vlan_net, tmp_path, args)
    assert r.returncode == 1 and b"Usage: vconfig" in r.stderr and reqs == []


def test_a_refused_request(ns, vlan_net, tmp_path):
    r, reqs = run_shimmed(ns, vlan_net, tmp_path, ["add", "a0", "5"], errno=17)
    assert (r.returncode, r.stderr) == (1, b"vconfig: ioctl error for add: File exists\n")
    assert len(reqs) == 1


def test_without_vlan_support(ns, vlan_net):
    # the real kernel: no /proc/net/vlan/config ...
    r = ns.ob("vconfig", "add", "lo", "5")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", b"vconfig: can't open '/proc/net/vlan/config': No such file or directory\n")
    # ... and, with the file laid over, the kernel's own answer to the ioctl
    r = ns.ob_with(fakenet(vlan_net), "vconfig", "add", "lo", "5")
    assert r.returncode == 1
    # (qemu does not pass SIOCSIFVLAN on to the kernel)
    assert r.stderr == b"vconfig: ioctl error for add: " + (
        b"Function not implemented\n" if EMULATED else b"Package not installed\n")
