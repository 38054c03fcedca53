"""ps: exact lines over a made-up /proc, and the real processes of a pid
namespace next to procps ps."""

import pytest

from obharness import applet
from procfix import applet_cmd, ns_script, own_process, proc, run_fake

KB = 1024
HEAD = "  PID  Uid        VSZ Stat Command"
LONG = "/usr/sbin/daemon\0" + "\0".join(f"--option-{i}=value" for i in range(8)) + "\0"

PROCS = [
    (proc(1, "init", ppid=0, vsize=2000 * KB, cmdline="/sbin/init\0splash\0"),
     "    1 root       2000 S   /sbin/init splash "),
    # a kernel thread: no size, no command line
    (proc(2, "kthreadd", ppid=0), "    2 root            SW  [kthreadd]"),
    (proc(50, "zz", state="Z"), "   50 root            Z   [zz]"),
    (proc(60, "nicer", nice=5, vsize=3000 * KB, cmdline="nicer\0"), "   60 root       3000 S N nicer "),
    (proc(61, "urgent", nice=-19, vsize=999999 * KB, cmdline="urgent\0"), "   61 root     999999 S < urgent "),
    (proc(100, "svc", uid=65534, state="R", vsize=300 * KB, cmdline="svc\0"), "  100 nobody      300 R   svc "),
    (proc(200, "x", uid=4242, vsize=1 * KB, cmdline="x\0"), "  200 4242          1 S   x "),
    # a user name is cut to 11 characters, and the column gives way
    (proc(201, "y", uid=4243, vsize=1 * KB, cmdline="y\0"), "  201 averylongus      1 S   y "),
    # the line holds at most 79 characters
    (proc(300, "daemon", vsize=12345 * KB, cmdline=LONG),
     ("  300 root      12345 S   " + LONG.replace("\0", " "))[:79]),
    # what a process wrote is shown without control characters, the name too
    (proc(301, "esc", vsize=10 * KB, cmdline="a\033]0;title\a\0b\tc\x9b2J\0"), "  301 root         10 S   a ]0;title  b c 2J "),
    (proc(302, "n\033[2J", vsize=10 * KB), "  302 root         10 S   [n [2J]"),
    # a name with ") " in it, and text that is UTF-8
    (proc(303, "a) b", vsize=10 * KB, cmdline="gr\xc3\xbc\xc3\x9f\0"), "  303 root         10 S   gr\xc3\xbc\xc3\x9f "),
    # one that ended while ps read it is left out
    (proc(304, "gone", vsize=10 * KB, cmdline="gone\0", nostat=True), None),
]


@pytest.mark.native_only
def test_lines_over_made_up_proc():
    spec = {"meminfo": "", "loadavg": "",
            "passwd": "root:x:0:0::/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n"
                      "averylongusername:x:4243:4243::/:/bin/false\n",
            "samples": [{"stat": "cpu  1 1 1 1\n", "procs": [p for p, _ in PROCS]}]}
    r, order = run_fake(spec, "ps")
    assert (r.returncode, r.stderr) == (0, b"")
    want = dict((p["pid"], line) for p, line in PROCS)
    # directory order; "self", "net" and "12abc" are no processes
    assert sorted(order) == sorted(want)
    lines = r.stdout.decode("latin-1").split("\n")
    assert lines == [HEAD] + [want[pid] for pid in order if want[pid]] + [""]
    assert all(len(x) <= 79 for x in lines)


def fields(line):
    """pid, user, vsz, state, command of one of our lines (ids below 100000)."""
    return int(line[0:5]), line[6:14].strip(), line[15:21].strip(), line[22:25], line[26:]


@pytest.mark.native_only
def test_real_processes_against_procps():
    script = r'''
set -e
d=$(mktemp -d)
cp /bin/sleep "$d/a) b c"
cp /bin/sleep "$d/averyveryverylongname"
sleep 1000 & until_ok running $! sleep
nice -n 5 sleep 1000 & until_ok running $! sleep
nice -n -5 sleep 1000 & until_ok running $! sleep
"$d/a) b c" 1000 1 & until_ok running $! "a) b c"
"$d/averyveryverylongname" 1000 & until_ok running $! averyveryverylo
bash -c 'kill -STOP $$; exec sleep 1000' & until_ok in_state $! T
# a zombie: the child of a process that never waits
bash -c 'sleep 0.1 & exec sleep 1000' & z=$!
zombie() { [ "$(state $(cat /proc/$z/task/$z/children 2>/dev/null))" = Z ]; }
until_ok running $z sleep; until_ok zombie
ps -e -o pid=,user=,vsz=,stat=,comm=,args= > "$d/procps"
''' + applet_cmd("ps") + r''' > "$d/ours"
cat "$d/ours"; echo ==; cat "$d/procps"
rm -rf "$d"
'''
    r = ns_script(script)
    assert r.returncode == 0, r.stderr
    ours, theirs = r.stdout.decode().split("==\n")
    ours = ours.rstrip("\n").split("\n")
    assert ours[0] == HEAD
    mine = {}
    for line in ours[1:]:
        assert len(line) <= 79
        pid, user, vsz, state, cmd = fields(line)
        mine[pid] = (user, vsz, state, cmd)
    ref = {}
    for line in theirs.strip().split("\n"):
        pid, user, vsz, stat, rest = line.split(None, 4)
        ref[int(pid)] = (user, vsz, stat, rest)
    # each side has one process of its own: the two ps runs
    assert len(set(mine) - set(ref)) == 1 and len(set(ref) - set(mine)) == 1
    states = set()
    for pid in set(mine) & set(ref):
        user, vsz, state, cmd = mine[pid]
        ruser, rvsz, rstat, rest = ref[pid]
        assert user == ruser, pid
        assert vsz == ("" if rvsz == "0" else rvsz), pid
        assert state[0] == rstat[0], pid
        assert state[2] == ("N" if "N" in rstat else "<" if "<" in rstat else " "), pid
        states.add(state)
        if rstat[0] == "Z":
            comm = rest.split()[0]
            assert cmd == f"[{comm}]", pid
        else:
            # procps's comm is a single word here; the rest is the command line
            args = rest.split(None, 1)[1] if not rest.startswith("a) b c") else rest[len("a) b c"):].strip()
            assert cmd.rstrip() == args[:53].rstrip(), pid
    assert {"S  ", "S N", "S <", "T  ", "Z  "} <= states
    assert any(c.startswith("/tmp/") and "a) b c 1000 1 " in c for _, _, _, c in mine.values())


def vsize_kb(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[20]) // 1024


def test_a_process_of_our_own():
    """Over the machine's own /proc, read only (the target build runs it)."""
    with own_process("obps) x", "-") as (d, child):
        r = applet("ps")
        assert (r.returncode, r.stderr) == (0, b"")
        lines = r.stdout.decode("utf-8", "replace").split("\n")
        assert lines[0] == HEAD and lines[-1] == ""
        mine = [x for x in lines if x[:5].strip() == str(child.pid)]
        head = "%5u %-8s %6u %s " % (child.pid, "root", vsize_kb(child.pid), "S  ")
        assert mine == [(head + f"{d}/obps) x - ")[:79]]
        # the kernel's first thread, where the machine lets us see it
        try:
            with open("/proc/2/stat") as f:
                kthread = f.read().startswith("2 (kthreadd) S ")
        except OSError:
            kthread = False
        if kthread:
            assert "    2 root            SW  [kthreadd]" in lines
