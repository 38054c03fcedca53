"""top: exact screens over a made-up /proc whose counters move between
refreshes, batch and terminal forms; then the real thing in a pid namespace
next to procps top."""
import os
import re

import pytest

from obharness import applet
from procfix import applet_cmd, ns_script, own_process, proc, run_fake

MEMINFO = ("MemTotal:        1000000 kB\nMemFree:          400000 kB\nMemAvailable:     600000 kB\n"
           "Buffers:           10000 kB\nCached:           150000 kB\nSwapCached:            7 kB\n"
           "Active:            99999 kB\n")
LOADAVG = "0.52 0.58 0.59 2/123 4567\n"
KB = 1024
LONG_CMD = "/usr/local/libexec/a) b\0--with-a-very-long-option=value\0--another\0"


def base_procs():
    procs = [
        proc(1, "init", ppid=0, vsize=2000 * KB, utime=10, stime=5, cmdline="/sbin/init\0"),
        proc(2, "kthreadd", ppid=0),
        proc(50, "zz", state="Z", utime=3),
        proc(60, "nicer", nice=5, vsize=3000 * KB, cmdline="nicer\0"),
        proc(61, "urgent", nice=-5, vsize=3100 * KB, cmdline="urgent\0"),
        proc(100, "busy", uid=65534, vsize=150000 * KB, utime=800, stime=200, cmdline="busy\0--loop\0"),
        proc(200, "a) b", uid=4242, vsize=50000 * KB, utime=400, stime=100, cmdline=LONG_CMD),
    ]
    procs += [proc(1000 + i, "filler", vsize=(4000 + i) * KB, cmdline=f"filler\0{i}\0") for i in range(20)]
    return procs


def sample(stat, changes, drop=(), add=()):
    procs = [dict(p, **changes.get(p["pid"], {})) for p in base_procs() if p["pid"] not in drop]
    return {"stat": stat, "procs": procs + list(add)}


LATE = proc(300, "late", vsize=1000 * KB, utime=7, cmdline="late\0")
GONE = proc(400, "gone", vsize=1500 * KB, utime=50, cmdline="gone\0")

SPEC = {
    "meminfo": MEMINFO,
    "loadavg": LOADAVG,
    "samples": [
        sample("cpu  1000 100 500 8000 200 10 20 0 0 0\ncpu0 1 1 1 1 1 1 1 0 0 0\n", {}, add=[GONE]),
        # +60 and +20 ticks; "late" is new with 7; "gone" went
        sample("cpu  1050 110 530 8400 205 12 23 0 0 0\n",
               {100: {"utime": 850, "stime": 210}, 200: {"utime": 410, "stime": 110}}, add=[LATE]),
        # +90 and +120: the order of the two changes
        sample("cpu  1150 110 580 9200 245 17 28 0 0 0\n",
               {100: {"utime": 920, "stime": 230}, 200: {"utime": 500, "stime": 140}}, add=[LATE]),
    ],
}

HEAD = "  PID  PPID USER     STAT   VSZ %MEM %CPU COMMAND"


def row(pid, ppid, user, state, size, mem, cpu, cmd):
    text = "%5u%6u %-8.8s %s%s%4u%%%4u%% " % (pid, ppid, user, state, size, mem, cpu)
    return text + cmd.replace("\0", " ")[:79 - len(text)]


FILLERS = [row(1000 + i, 1, "root", "S  ", "%7d" % (4000 + i), 0, 0, f"filler\0{i}\0")
           for i in reversed(range(20))]
REST = [row(61, 1, "root", "S <", "   3100", 0, 0, "urgent\0"),
        row(60, 1, "root", "S N", "   3000", 0, 0, "nicer\0"),
        row(1, 0, "root", "S  ", "   2000", 0, 0, "/sbin/init\0")]
TAIL = [row(50, 1, "root", "Z  ", "      0", 0, 0, "[zz]"),
        row(2, 0, "root", "SW ", "      0", 0, 0, "[kthreadd]")]
MEM = "Mem: 600000K used, 400000K free, 0K shrd, 10000K buff, 150000K cached"
LOAD = "Load average: 0.52 0.58 0.59"

# First screen: 500 ticks in all, 95 busy; the processes used 87.
SCREEN1 = (
    MEM, "CPU:  10% usr   6% sys   2% nice  80% idle   1% io   0% irq   0% softirq", LOAD,
    [row(100, 1, "nobody", "S  ", "   146m", 15, 12, "busy\0--loop\0"),
     row(200, 1, "4242", "S  ", "  50000", 5, 4, LONG_CMD),
     row(300, 1, "root", "S  ", "   1000", 0, 1, "late\0")] + FILLERS + REST + TAIL)
# Second screen: 1000 ticks, 160 busy; the processes used 210.
SCREEN2 = (
    MEM, "CPU:  10% usr   5% sys   0% nice  80% idle   4% io   0% irq   0% softirq", LOAD,
    [row(200, 1, "4242", "S  ", "  50000", 5, 9, LONG_CMD),
     row(100, 1, "nobody", "S  ", "   146m", 15, 7, "busy\0--loop\0")] + FILLERS + REST
    + [row(300, 1, "root", "S  ", "   1000", 0, 0, "late\0")] + TAIL)


def batch_screen(s):
    mem, cpu, load, rows = s
    return f"{mem}\n{cpu}\n{load}\n{HEAD}" + "".join("\n" + r for r in rows) + "\n"


def term_screen(s):
    mem, cpu, load, rows = s
    return (f"\033[H\033[J{mem}\n{cpu}\n{load}\n\033[7m{HEAD}\033[0m"
            + "".join("\n" + r for r in rows[:20]) + "\r")


@pytest.mark.native_only
def test_batch_two_refreshes():
    r, _ = run_fake(SPEC, "top", "-b", "-n", "2", "-d", "1")
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    want = batch_screen(SCREEN1) + batch_screen(SCREEN2) + "\n"
    assert r.stdout.decode("latin-1") == want


@pytest.mark.native_only
def test_terminal_two_refreshes():
    r, _ = run_fake(SPEC, "top", "-n", "2", "-d", "1", pty=True)
    assert r.returncode == 0, r.stderr
    want = term_screen(SCREEN1) + term_screen(SCREEN2) + "\n"
    assert r.stdout.decode("latin-1") == want


@pytest.mark.native_only
def test_old_meminfo_and_small_memory():
    spec = {
        "meminfo": ("        total:    used:    free:  shared: buffers:  cached:\n"
                    "Mem:  33554432 20971520 12582912 1048576 2097152 4194304\n"
                    "Swap:        0        0        0\n"),
        "loadavg": "12.50 10.25 9.00 1/40 99\n",
        "samples": [{"stat": "cpu  1 0 1 10\n", "procs": [
            proc(7, "half", vsize=16384 * KB, cmdline="half\0"),
            proc(8, "tenth", vsize=3277 * KB, cmdline="tenth\0"),
        ]}],
    }
    # an option also counts without its dash
    r, _ = run_fake(spec, "top", "b", "-n", "1")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().split("\n")
    assert lines[0] == "Mem: 20480K used, 12288K free, 1024K shrd, 2048K buff, 4096K cached"
    # a total that did not move counts as 1; only 14 bytes of the load
    assert lines[1] == "CPU:   0% usr   0% sys   0% nice   0% idle   0% io   0% irq   0% softirq"
    assert lines[2] == "Load average: 12.50 10.25 9."
    # 32 MiB: 16384 kB is 50%, 3277 kB 10%
    assert lines[4:6] == [row(7, 1, "root", "S  ", "  16384", 50, 0, "half\0"),
                          row(8, 1, "root", "S  ", "   3277", 10, 0, "tenth\0")]


@pytest.mark.native_only
def test_head_lines_cut_to_80_bytes():
    spec = {"meminfo": "MemTotal: 4000000000 kB\nMemFree: 1999999999 kB\nMemShared: 1234567890 kB\n"
                       "Buffers: 1234567890 kB\nCached: 1234567890 kB\n",
            "loadavg": LOADAVG, "samples": [{"stat": "cpu  1 0 1 10\n", "procs": [proc(7, "p")]}]}
    r, _ = run_fake(spec, "top", "-n", "1", pty=True)
    assert r.returncode == 0, r.stderr
    # the control sequence does not count
    first = r.stdout.decode().split("\n")[0]
    assert first == "\033[H\033[JMem: 2000000001K used, 1999999999K free, 1234567890K shrd, 1234567890K buff, 123"


@pytest.mark.native_only
@pytest.mark.parametrize("stat,procs,args,message", [
    ("cpu  1 2 3\n", True, ["-b", "-n", "1"], "top: failed to read /proc/stat\n"),
    ("intr 5\n", True, ["-b", "-n", "1"], "top: failed to read /proc/stat\n"),
    ("cpu  1 2 3 4\n", False, ["-b", "-n", "1"], "top: no process info in /proc\n"),
    ("cpu  1 2 3 4\n", True, ["-b", "-d", "x"], "top: invalid number 'x'\n"),
    ("cpu  1 2 3 4\n", True, ["-b", "-d", "70000"], "top: number 70000 is not in 0..65535 range\n"),
])
def test_failures(stat, procs, args, message):
    spec = {"meminfo": MEMINFO, "loadavg": LOADAVG,
            "samples": [{"stat": stat, "procs": [proc(5, "p")] if procs else []}]}
    r, _ = run_fake(spec, "top", *args)
    assert (r.returncode, r.stderr.decode()) == (1, message)
    assert r.stdout == b""


@pytest.mark.native_only
def test_usage_on_bad_option():
    r, _ = run_fake(SPEC, "top", "-x")
    assert r.returncode == 1
    assert b"Usage: top [-b] [-n COUNT] [-d SECONDS]" in r.stderr


ROW = re.compile(r"^ *(\d+) +(\d+) (\S+) +([A-Z]).. *(\d+m?) *(\d+)% *(\d+)% (.*)$")


def parse_rows(screen):
    rows = {}
    for line in screen.split("\n")[4:]:
        m = ROW.match(line)
        if m:
            rows[int(m.group(1))] = m.groups()
    return rows


@pytest.mark.native_only
def test_real_processes_against_procps():
    script = r'''
sleep 1000 & until_ok running $! sleep
nice -n 5 sleep 1000 & until_ok running $! sleep
sleep 1000 & until_ok running $! sleep; kill -STOP $!; until_ok in_state $! T
# a zombie: the child of a process that never waits
bash -c 'sleep 0.1 & exec sleep 1000' & z=$!
zombie() { [ "$(state $(cat /proc/$z/task/$z/children 2>/dev/null))" = Z ]; }
until_ok running $z sleep; until_ok zombie || exit 1
top -b -n 1 -w 512 > /tmp/obtop.$$.procps
t0=$(date +%s%N)
''' + applet_cmd("top", "-b", "-n", "1") + r''' > /tmp/obtop.$$.ours
t1=$(date +%s%N)
ps -e -o pid=,ppid=,user=,vsz=,stat= > /tmp/obtop.$$.ps
echo "$(( (t1 - t0) / 1000000 ))"
cat /tmp/obtop.$$.ours; echo '=='; cat /tmp/obtop.$$.procps; echo '=='; cat /tmp/obtop.$$.ps
rm -f /tmp/obtop.$$.*
'''
    r = ns_script(script)
    assert r.returncode == 0, r.stderr
    ours, theirs, ps = r.stdout.decode().split("\n==\n")
    took, ours = ours.split("\n", 1)
    # one screen, after the first interval of 100 ms (not after the delay of 5 s)
    assert int(took) < 4000
    assert ours.startswith("Mem: ") and "[sleep]" in ours
    mine = parse_rows(ours)
    ref = {}
    for line in ps.strip().split("\n"):
        pid, ppid, user, vsz, stat = line.split()
        ref[int(pid)] = (ppid, user, vsz, stat)
    top_rows = {}
    for line in theirs.split("\n"):
        f = line.split()
        if len(f) >= 12 and f[0].isdigit():
            top_rows[int(f[0])] = f
    # the processes that outlive both runs are the same, with the same figures
    common = set(ref) & set(top_rows)
    assert len(common) >= 6
    for pid in common:
        assert pid in mine, (pid, ours)
        _, ppid, user, state, size, _, _, _ = mine[pid]
        assert (ppid, user, size) == ref[pid][:3], pid
        assert state == ref[pid][3][0] == top_rows[pid][7], pid
        assert size == top_rows[pid][4], pid


@pytest.mark.native_only
def test_busy_process_comes_first():
    script = ("yes > /dev/null & until_ok running $! yes || exit 1\n" + applet_cmd("top", "-b", "-n", "2", "-d", "1")
              + "\nkill $!\n")
    r = ns_script(script)
    assert r.returncode == 0, r.stderr
    screens = r.stdout.decode().split("Mem: ")
    assert len(screens) == 3
    second = screens[2].split("\n")
    first_row = ROW.match(second[4])
    assert first_row and first_row.group(8).startswith("yes"), second[4]
    # its share of the whole machine's busy time: what that is depends on
    # the machine's load (the exact figures are shown over a made-up /proc)
    assert int(first_row.group(7)) >= 1, second[4]
    usage = [int(x) for x in re.findall(r"(\d+)%", second[1])]
    assert len(usage) == 7 and sum(usage) <= 100


def test_a_process_of_our_own():
    """Over the machine's own /proc, read only (the target build runs it)."""
    with own_process("obtopself", "-") as (d, child):
        r = applet("top", "-b", "-n", "1")
        assert (r.returncode, r.stderr) == (0, b"")
        out = r.stdout.decode("utf-8", "replace")
        lines = out.split("\n")
        assert lines[0].startswith("Mem: ") and lines[1].startswith("CPU: ") and lines[2].startswith("Load average: ")
        assert lines[3] == HEAD and out.endswith("\n\n")
        rows = parse_rows(out)
        assert len(rows) == len(lines) - 6
        assert rows[child.pid][1:4] == (str(os.getpid()), "root", "S")
        with open(f"/proc/{child.pid}/stat") as f:
            vsz = int(f.read().rsplit(")", 1)[1].split()[20]) // 1024
        assert rows[child.pid][4] == str(vsz)
        # the line holds 79 characters at most
        head = len("%5u%6u" % (child.pid, os.getpid())) + 31
        assert rows[child.pid][7] == f"{d}/obtopself - "[:79 - head]
