"""The places where this system's display differs from net-tools' on purpose,
with the form this system gives.  Everywhere else the
other test files compare with net-tools field by field or line by line.

Each row is checked against both programs in a namespace, so the table stays
true: our output must show the first form, net-tools' the second.
"""
import re

import pytest

SETUP = """
ip link add v2 type veth peer name v10; ip link set v2 up; ip link set v10 up
ip addr add 198.51.100.1/24 dev v2; ip addr add 198.51.100.5/24 label v2:1 dev v2
ip route add unreachable 192.0.2.128/25
ip -6 addr add 2001:db8:1::1/64 dev v2 nodad
ip neigh add proxy 198.51.100.62 dev v2
"""

# (what, our command, net-tools command, our form, net-tools form);
# the socket rows read the host kernel's tables: native runs only (see ncns)
GOLDEN = [
    ("interface block: the Link encap form; net-tools 2.10 has flags=N<...>  mtu N",
     "ifconfig v2", "ifconfig v2",
     r"^v2        Link encap:Ethernet  HWaddr ", r"^v2: flags=\d+<UP,BROADCAST,RUNNING,MULTICAST>"),
    ("IPv6 address: one 'inet6 addr: A/N Scope:S' line; net-tools splits prefixlen and scopeid",
     "ifconfig v2", "ifconfig v2",
     r"\n          inet6 addr: 2001:db8:1::1/64 Scope:Global\n",
     r"\n        inet6 2001:db8:1::1  prefixlen 64  scopeid 0x0<global>\n"),
    ("interface list ordered byte-wise; net-tools orders digits by value",
     "ifconfig -a", "ifconfig -a",
     r"\nv10 .*\n(.*\n)*v2 ", r"\nv2: .*\n(.*\n)*v10: "),
    ("aliases are not in /proc/net/dev, so -a does not list them; net-tools adds them",
     "ifconfig -a", "ifconfig -a", r"^(?![\s\S]*\nv2:1 )", r"\nv2:1: flags="),
    ("reject route: 0.0.0.0, reference count and '*' as read; net-tools prints '-'",
     "route -n", "route -n",
     r"\n192\.0\.2\.128     0\.0\.0\.0         255\.255\.255\.128 !     0      0        0 \*\n",
     r"\n192\.0\.2\.128     -               255\.255\.255\.128 !     0      -        0 -\n"),
    ("IPv6 routes: 32 hex digits with ':' every 4, the header as this system writes it, up routes only; "
           "net-tools compresses and lists the non-up reject route",
     "route -A inet6", "route -A inet6 -n",
     r"\n2001:0db8:0001:0000:0000:0000:0000:0000/64  0000:0000:0000:0000:0000:0000:0000:0000 U ",
     r"\nDestination                    Next Hop                   Flag Met Ref  Use If\n"
     r"(.*\n)*2001:db8:1::/64 "),
    pytest.param(*("IPv6 sockets are named like IPv4 ones (tcp); net-tools says tcp6",
     "netstat -ltn", "netstat -ltn", r"\ntcp        0      0 ::1:4001 ", r"\ntcp6       0      0 ::1:4001 "), marks=pytest.mark.native_only),
    pytest.param(*("socket header ends with 'State', rows pad the state to 12; net-tools pads to 11",
     "netstat -ltn", "netstat -ltn",
     r"Foreign Address         State\n(.*\n)*.*:::\*                    LISTEN      \n",
     r"Foreign Address         State      \n(.*\n)*.*:::\*                    LISTEN     \n"), marks=pytest.mark.native_only),
    pytest.param(*("unix header 'I-Node Path', inode right-aligned in 6; net-tools 'I-Node   Path'",
     "netstat -lx", "netstat -lx",
     r"State         I-Node Path\n", r"State         I-Node   Path\n"), marks=pytest.mark.native_only),
    ("published entry: '* ' and 'PUP'; net-tools '<from_interface>' and 'PUB'",
     "arp -an", "arp -an",
     r"\? \(198\.51\.100\.62\) at \* PERM PUP on v2\n",
     r"\? \(198\.51\.100\.62\) at <from_interface> PERM PUB on v2\n"),
]

LISTENERS = r"""
import socket, sys
a = socket.socket(socket.AF_INET6); a.bind(("::1", 4001)); a.listen()
x = socket.socket(socket.AF_UNIX); x.bind("\0ncgolden"); x.listen()
print("ready", flush=True); sys.stdin.read()
"""


@pytest.fixture(scope="module")
def world():
    import subprocess

    from ncns import PY, NetNs
    ns = NetNs()
    ns.out(SETUP)
    p = subprocess.Popen(ns.cmd([PY, "-c", LISTENERS]), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    assert p.stdout.readline() == b"ready\n"
    yield ns
    p.stdin.close()
    p.wait(timeout=10)
    ns.close()


@pytest.mark.parametrize("what,ours,theirs,our_form,their_form", GOLDEN,
                         ids=[f"row{i}" for i in range(len(GOLDEN))])
def test_golden_difference(world, what, ours, theirs, our_form, their_form):
    applet, *args = ours.split()
    r = world.ob(applet, *args)
    assert r.returncode == 0, r.stderr
    assert re.search(our_form, r.stdout.decode()), (what, r.stdout.decode())
    nt = world.out(theirs)
    assert re.search(their_form, nt), (what, nt)
