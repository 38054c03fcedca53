"""pidof and the name rules of the process finder: a made-up /proc for the
rules, a pid namespace next to the system's pidof, and one plain run that
needs neither (so the target build runs it too)."""
import os

import pytest

from obharness import applet
from procfix import applet_cmd, ns_script, own_process, proc, run_fake

NAMES = [
    proc(10, "sh", cmdline="sh\0-c\0true\0"),
    # ended while read: never matches, not even by the name of the one before it
    proc(18, "sh", cmdline="sh\0", nostat=True),
    proc(11, "dash", cmdline="/bin/sh\0/etc/init.d/rcS\0"),       # a shell started as /bin/sh
    proc(12, "sh-helper", cmdline="/usr/bin/sh-helper\0"),
    proc(13, "abcdefghijklmno", cmdline="/opt/abcdefghijklmnopq\0"),   # the kernel cut the name
    proc(14, "abcdefghijklmn", cmdline=""),                          # 14 characters, no command line
    proc(15, "bash", cmdline="-bash\0"),                             # a login shell
    proc(16, "sh", state="Z"),
    proc(17, "python3", cmdline="/usr/bin/python3\0/usr/local/bin/sh\0"),
]


@pytest.mark.native_only
@pytest.mark.parametrize("want", [
    [("sh", [10, 11, 16])],
    [("abcdefghijklmno", [])],
    [("abcdefghijklmnopq", [13])],
    [("abcdefghijklmn", [14])],
    [("bash", [15])],
    [("-bash", [15])],
    [("sh", [10, 11, 16]), ("abcdefghijklmnopq", [13]), ("nosuch", [])],
    [("nosuch", []), ("nosuch2", [])],
])
def test_name_rules(want):
    spec = {"meminfo": "", "loadavg": "", "samples": [{"stat": "cpu  1 1 1 1\n", "procs": NAMES}]}
    r, order = run_fake(spec, "pidof", *(n for n, _ in want))
    # each name's ids in reverse directory order, all on one line
    ids = [p for _, match in want for p in reversed(order) if p in match]
    expect = (" ".join(map(str, ids)) + "\n") if ids else ""
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0 if ids else 1, expect, b"")


@pytest.mark.native_only
def test_like_the_system_pidof():
    r = ns_script("for i in 1 2 3; do sleep 300 & until_ok running $! sleep || exit 1; done\n"
                  "pidof sleep; " + applet_cmd("pidof", "sleep") + "; echo $?\n"
                  + applet_cmd("pidof", "sleep", "bash") + "\n"
                  + applet_cmd("pidof", "obnosuchproc") + "; echo $?\n")
    assert r.returncode == 0, r.stderr
    theirs, ours, status, both, none = r.stdout.decode().split("\n")[:5]
    assert ours == theirs and status == "0"
    assert [int(x) for x in ours.split()] == sorted((int(x) for x in ours.split()), reverse=True)
    assert both == ours + " 1"
    assert none == "1"


def test_a_process_of_our_own():
    name = f"obpidof{os.getpid() % 100000}"
    with own_process(name) as (_, child):
        r = applet("pidof", name, name + "x")
        assert (r.returncode, r.stdout.decode()) == (0, f"{child.pid}\n")
        r = applet("pidof", name + "x")
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"")
