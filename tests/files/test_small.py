"""cat, echo, chmod, chown, mkdir, mknod, date and sleep, with GNU coreutils
as the reference where the words agree; the clock is never really set."""
import os
import shlex
import stat
import subprocess
import time

import pytest

from fsupport import C_ENV, gnu, ns_scratch, obcmd, ours, run, tree
from obharness import native, ns_run
from test_filetree import preloaded, shim

ECHO = [
    (["a\\cb"], b"a"),
    (["a\\c", "b"], b"a"),
    (["a\\nb"], b"a\nb\n"),
    (["a\\101"], b"a\\101\n"),
    (["\\0101", "\\7", "\\ x", "\\!", "\\/"], b"\\0101 \\7 \\ x \\! \\/\n"),
    (["a\\x41", "\\x4a\\x4A"], b"aA JJ\n"),
    (["\\t|\\a|\\v|\\f|\\r|\\b|\\\\"], b"\t|\a|\v|\f|\r|\b|\\\n"),
    (["\\q", "\\8", "\\xZ", "end\\"], b"\\q \\8 \\xZ end\\\n"),
    (["-n", "-e", "x"], b"-n -e x\n"),
    (["a", "b  c", ""], b"a b  c \n"),
    ([], b"\n"),
    ([os.fsdecode(b"\xe9\xff"), "tab\there"], b"\xe9\xff tab\there\n"),
]


@pytest.mark.parametrize("args,out", ECHO)
def test_echo(args, out):
    r = ours("echo", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


def test_echo_with_stdout_closed():
    r = run(["bash", "-c", '"$@" >&-; echo $?', "sh"] + obcmd("echo", "x"))
    assert r.stdout == b"255\n" and r.stderr == b""


def test_cat(tree):
    big = os.urandom(3 * 1024 * 1024 + 17)
    with open(f"{tree}/big", "wb") as f:
        f.write(big)
    for n, t in (("a", b"A\n"), ("b", b"B")):
        with open(f"{tree}/{n}", "wb") as f:
            f.write(t)
    r = ours("cat", "a", "missing", "b", cwd=tree)
    assert (r.returncode, r.stdout) == (1, b"A\nB")
    assert r.stderr == b"cat: can't open 'missing': No such file or directory\n"
    assert ours("cat", cwd=tree, input="in").stdout == b"in"
    assert ours("cat", "-u", "a", "-", "b", cwd=tree, input="in").stdout == b"A\ninB"
    assert ours("cat", "big", "a", cwd=tree).stdout == big + b"A\n"     # through a pipe
    # into a file, also one opened for appending
    run(["bash", "-c", 'printf x > out; "$@" big >> out; "$@" a big > out2', "sh"]
        + obcmd("cat"), cwd=tree)
    assert open(f"{tree}/out", "rb").read() == b"x" + big
    assert open(f"{tree}/out2", "rb").read() == b"A\n" + big
    r = ours("cat", ".", "a", cwd=tree)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"A\n", b"cat: read error: Is a directory\n")
    r = run(["bash", "-c", '"$@" big a > /dev/full', "sh"] + obcmd("cat"), cwd=tree)
    assert (r.returncode, r.stderr) == (1, b"cat: write error: No space left on device\n" * 2)
    # a file onto itself is refused (the size limit stops a fault that would
    # make it grow without end)
    r = run(["bash", "-c", 'ulimit -f 64; "$@" a b - >> b < b', "sh"] + obcmd("cat"), cwd=tree)
    assert (r.returncode, r.stderr) == (1, b"cat: b: input file is output file\n"
                                           b"cat: -: input file is output file\n")
    assert open(f"{tree}/b", "rb").read() == b"BA\n"


CHMOD_TEXTS = ["u+x,go-w", "a=", "=r", "+x", "g=u", "u=g,o-r", "o+s", "+t", "a+X",
               "u-s,g+s", "755", "0", "-w", "-x,+r", "ug=rw,o=", "go+rX", "+s,-t", "u=u", "a=u",
               "=X", "go=u-w"]


@pytest.mark.parametrize("mask", [0o022, 0o077])
def test_chmod_equals_gnu(tree, mask):
    os.mkdir(f"{tree}/g")
    os.mkdir(f"{tree}/o")
    kinds = {"f": 0o644, "x": 0o4750, "d": 0o755}
    for text in CHMOD_TEXTS:
        for side in ("g", "o"):
            for k, m in kinds.items():
                p = f"{tree}/{side}/{k}"
                if k == "d":
                    os.makedirs(p, exist_ok=True)
                elif not os.path.exists(p):
                    open(p, "w").close()
                os.chmod(p, m)
        tool = {"g": ["chmod"], "o": obcmd("chmod")}
        res = {}
        for side in ("g", "o"):
            r = run(["bash", "-c", f'umask {mask:o}; exec "$@"', "sh"] + tool[side]
                    + [text, "f", "x", "d"], cwd=f"{tree}/{side}")
            res[side] = [oct(stat.S_IMODE(os.stat(f"{tree}/{side}/{k}").st_mode)) for k in kinds]
        assert res["o"] == res["g"], (text, mask)


def test_chmod_walk_and_errors(tree):
    os.makedirs(f"{tree}/d/sub")
    open(f"{tree}/d/sub/f", "w").close()
    open(f"{tree}/outside", "w").close()
    os.chmod(f"{tree}/outside", 0o600)
    os.symlink(f"{tree}/outside", f"{tree}/d/sub/link")
    os.symlink(f"{tree}/outside", f"{tree}/toplink")
    r = ours("chmod", "-R", "u+x,g-r", "d", cwd=tree)
    assert (r.returncode, r.stderr) == (0, b"")
    assert [oct(stat.S_IMODE(os.stat(f"{tree}/{p}").st_mode)) for p in
            ("d", "d/sub", "d/sub/f", "outside")] == ["0o715", "0o715", "0o704", "0o600"]
    # the operand itself is followed
    assert ours("chmod", "640", "toplink", cwd=tree).returncode == 0
    assert stat.S_IMODE(os.stat(f"{tree}/outside").st_mode) == 0o640
    # a mode that looks like an option, after -R or alone
    assert ours("chmod", "-R", "-x", "d", cwd=tree).returncode == 0
    assert stat.S_IMODE(os.stat(f"{tree}/d/sub/f").st_mode) == 0o604
    cases = [
        (["u+q", "d"], 1, b"chmod: invalid mode: u+q\n"),
        (["644", "none", "d/sub/f"], 1, b"chmod: none: No such file or directory\n"),
        (["644"], 1, None),
        (["-Rx", "d"], 1, None),   # -R followed by more letters is read as options
    ]
    for args, status, err in cases:
        r = ours("chmod", *args, cwd=tree)
        assert r.returncode == status, args
        if err is None:
            assert b"Usage: chmod" in r.stderr
        else:
            assert r.stderr == err
    r = ours("chmod", "777", "d", cwd=tree, user="nobody")
    assert (r.returncode, r.stderr) == (1, b"chmod: d: Operation not permitted\n")


CHOWN = r"""
set -e; d=$W; mount -t tmpfs t $d; cd $d
for s in g o; do
  mkdir -p $s/t/sub; printf x > $s/t/sub/f; printf o > $s/outside; chown 9:9 $s/outside
  ln -s $PWD/$s/outside $s/t/sub/planted; ln -s $PWD/$s/outside $s/top
  printf f > $s/f; chown 3:4 $s/f; printf h > $s/h; ln -s h $s/hl; chown -h 5:6 $s/hl
done
run() { s=$1; shift; (cd $s && "$@" 1:2 -R t && "$@" 7 f && "$@" :8 top && "$@" -h 11:12 hl); }
run g chown; run o ob chown
for s in g o; do (cd $s; find . -mindepth 1 -printf '%P %U %G\n' | sort) > $s.txt; done
diff g.txt o.txt && echo same
cat o.txt
cd o
set +e
ob chown nosuchuser f; echo "status $?"
ob chown 1:nosuchgroup f; echo "status $?"
ob chown 1 none f; echo "status $?"
ob chown 1; echo "status $?"
"""


def test_chown_like_gnu_and_never_through_planted_links():
    r = ns_scratch(CHOWN, timeout=60)
    out = r.stdout.decode()
    assert "same\n" in out, out + r.stderr.decode()
    owners = dict(l.split(" ", 1) for l in out.splitlines() if l.count(" ") == 2)
    assert owners["outside"] == "9 8"         # only through the operand "top"
    assert owners["t/sub/planted"] == "1 2"   # the link itself
    assert owners["f"] == "7 4"               # the group is kept
    assert owners["hl"] == "11 12" and owners["h"] == "0 0"
    assert out.count("status 1\n") == 4
    err = r.stderr.decode()
    assert "chown: unknown user name: nosuchuser\n" in err
    assert "chown: unknown user/group 1:nosuchgroup\n" in err
    assert "chown: none: No such file or directory\n" in err
    assert "Usage: chown" in err


def test_chown_as_nobody_fails(tree):
    open(f"{tree}/f", "w").close()
    os.chown(f"{tree}/f", 65534, 65534)
    r = ours("chown", "0", "f", cwd=tree, user="nobody")
    assert (r.returncode, r.stderr) == (1, b"chown: f: Operation not permitted\n")


MKNOD = r"""
set -e; d=$W; mount -t tmpfs t $d; cd $d; umask 077
ob mknod c c 1 3; ob mknod u u 4095 $TOP_MINOR; ob mknod b b 8 1
ob mknod p p; ob mknod -m 644 m c 1 5; ob mknod -m a=rw,u+x n p
stat -c '%n|%F|%t|%T|%a' c u b p m n
set +e
for args in "x c 4096 0" "x c 0 1048576" "x c 1" "x p 1 2" "x" "x q" "x c a 1" "c p" \
            "-m u+q x p"; do
  ob mknod $args; echo "status $?"
done
"""


def test_mknod():
    # qemu-user widens the target's 32-bit device number with its sign, so the
    # host refuses minors from 0x80000 up: the top of the range is made natively.
    top = 0xfffff if native() else 0x7ffff
    r = ns_scratch(f"TOP_MINOR={top}\n" + MKNOD, timeout=60)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert out.splitlines()[:6] == [
        "c|character special file|1|3|600", f"u|character special file|fff|{top:x}|600",
        "b|block special file|8|1|600", "p|fifo|0|0|600", "m|character special file|1|5|644",
        "n|fifo|0|0|766"], out + err
    assert out.count("status 1\n") == 9
    assert "mknod: number 4096 is not in 0..4095 range\n" in err
    assert "mknod: number 1048576 is not in 0..1048575 range\n" in err
    assert "mknod: invalid number 'a'\n" in err
    assert "mknod: c: File exists\n" in err
    assert "mknod: invalid mode 'u+q'\n" in err
    assert err.count("Usage: mknod") == 4


def test_fifo_as_nobody(tree):
    os.chmod(tree, 0o777)
    r = ours("mknod", "f", "p", cwd=tree, user="nobody")
    assert r.returncode == 0 and stat.S_ISFIFO(os.lstat(f"{tree}/f").st_mode)
    r = ours("mknod", "c", "c", "1", "3", cwd=tree, user="nobody")
    assert (r.returncode, r.stderr) == (1, b"mknod: c: Operation not permitted\n")


# Every date run lacks the right to set the clock, so that no fault can move
# the machine's clock (time namespaces do not cover it).
NO_CLOCK = ["setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time"]


def date(*args, **kw):
    return run(NO_CLOCK + obcmd("date", *args), **kw)


ZONES = ["UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"]


@pytest.fixture
def dated(tree):
    f = os.path.join(tree, "f")
    open(f, "w").close()
    os.utime(f, (1704164645, 1704164645))  # 2024-01-02 03:04:05 UTC
    g = os.path.join(tree, "g")
    open(g, "w").close()
    os.utime(g, (1720000000, 1720000000))  # in summer
    return tree


@pytest.mark.parametrize("zone", ZONES)
def test_date_output_equals_gnu(dated, zone):
    env = dict(C_ENV, TZ=zone)
    for f in ("f", "g"):
        for opts in ([], ["-R"], ["+%Y %j %a %b %e %H %M %S %z %Z %%"], ["+"]):
            g = gnu("date", "-r", f, *opts, cwd=dated, env=env)
            o = date("-r", f, *opts, cwd=dated, env=env)
            assert (o.returncode, o.stdout, o.stderr) == (0, g.stdout, b""), (zone, f, opts)
        for spec in ("", "date", "hours", "minutes", "seconds"):
            g = gnu("date", "-r", f, f"-I{spec}", cwd=dated, env=env)
            o = date("-r", f, f"-I{spec}", cwd=dated, env=env)
            # GNU writes the zone as +hh:mm
            want = g.stdout[:-4] + g.stdout[-3:] if spec not in ("", "date") else g.stdout
            assert o.stdout == want, (zone, f, spec)


DATE_TEXTS = [
    # (-d text, shown as %Y-%m-%d %H:%M:%S, from the file's 2024-01-02 03:04:05)
    ("12:30:45", "2024-01-02 12:30:45"),
    ("12:30", "2024-01-02 12:30:00"),
    ("3.4-5:06:07", "2024-03-04 05:06:07"),
    ("3.4-5:06", "2024-03-04 05:06:00"),
    ("2021.3.4-5:06:07", "2021-03-04 05:06:07"),
    ("2021.3.4-5:06", "2021-03-04 05:06:00"),
    ("03040506", "2024-03-04 05:06:00"),
    ("030405062021", "2021-03-04 05:06:00"),
    ("0304050699", "1999-03-04 05:06:00"),     # two digits: 19xx
    ("030405062021.30", "2021-03-04 05:06:30"),
    ("0304050621", None),                       # 1921 is before the epoch
    ("03040506.xx", None),
    ("030405", None),
    ("junk", None),
    # fields out of range name no time (they are not carried over)
    ("25:99", None),
    ("24:00", None),
    ("12:60", None),
    ("12:30:60", None),
    ("13320304", None),
    ("00010000", None),
    ("02300000", None),
    ("04310000", None),
    ("2023.2.29-1:00", None),
    ("2024.2.29-1:00", "2024-02-29 01:00:00"),
    ("12.31-23:59:59", "2024-12-31 23:59:59"),
    ("030405062021.60", None),
]


@pytest.mark.parametrize("text,want", DATE_TEXTS)
def test_date_texts(dated, text, want):
    r = date("-r", "f", "-d", text, "+%Y-%m-%d %H:%M:%S", cwd=dated)
    if want is None:
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"date: invalid date '%s'\n"
                                                      % text.encode())
    else:
        assert (r.returncode, r.stdout.decode(), r.stderr) == (0, want + "\n", b"")


def test_date_options(dated):
    def d(*args, zone="UTC0"):
        r = date(*args, cwd=dated, env=dict(C_ENV, TZ=zone))
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    assert d("-r", "f", "+%f") == (0, "2024.01.02-03:04:05\n", "")
    assert d("-r", "f", "+%fanything") == (0, "2024.01.02-03:04:05\n", "")
    assert d("-r", "f", "-u", "-R", zone=ZONES[1]) == (0, "Tue, 02 Jan 2024 03:04:05 UTC\n", "")
    assert d("-r", "f", "-u", "-Iminutes", zone=ZONES[1]) == (0, "2024-01-02T03:04UTC\n", "")
    assert d("-r", "f", "-u", zone=ZONES[2]) == (0, "Tue Jan  2 03:04:05 UTC 2024\n", "")
    # daylight saving time is the system's choice for the date given
    assert d("-r", "f", "-d", "2024.7.1-12:00", "-Iseconds", zone=ZONES[1]) == \
        (0, "2024-07-01T12:00:00+0200\n", "")
    assert d("-r", "f", "-d", "2024.1.1-12:00", "-Iseconds", zone=ZONES[1]) == \
        (0, "2024-01-01T12:00:00+0100\n", "")
    assert d("-D", "%Y/%m/%d %H", "-d", "2020/05/06 07", "-Iseconds") == \
        (0, "2020-05-06T07:00:00+0000\n", "")
    # longer than the 4096-byte scratch area: printed whole
    assert d("-r", "f", "+" + "x" * 5000) == (0, "x" * 5000 + "\n", "")
    assert d("-r", "f", "+" + "%Y" * 3000) == (0, "2024" * 3000 + "\n", "")
    assert d("-r", "missing") == (1, "", "date: can't stat 'missing': No such file or directory\n")
    for bad in (["-Ixyz"], ["-d", "1:2", "-s", "1:2"], ["-R", "-I"], ["-x"]):
        rc, out, err = d(*bad)
        assert rc == 1 and "Usage: date" in err, bad
    # no date text: now
    rc, out, _ = d("+%s")
    assert rc == 0 and abs(int(out) - time.time()) < 60


@pytest.mark.parametrize("args,fail,want_set,want_out,want_status,want_err", [
    (["010203042024"], False, 1704164640, "Tue Jan  2 03:04:00 UTC 2024\n", 0, ""),
    (["-s", "2024.1.2-03:04:05"], False, 1704164645, "Tue Jan  2 03:04:05 UTC 2024\n", 0, ""),
    (["-s", "12:30", "-r", "f", "+%F %T"], False, 1704198600, "2024-01-02 12:30:00\n", 0, ""),
    (["-D", "%s", "-s", "1700000000", "+%s"], False, 1700000000, "1700000000\n", 0, ""),
    (["010203042024"], True, 1704164640, "Tue Jan  2 03:04:00 UTC 2024\n", 1,
     "date: cannot set date: Operation not permitted\n"),
    (["-d", "010203042024"], False, None, "Tue Jan  2 03:04:00 UTC 2024\n", 0, ""),
    (["+010203042024"], False, None, "010203042024\n", 0, ""),
    (["-s", "25:99"], False, None, "", 1, "date: invalid date '25:99'\n"),
    (["13320304"], False, None, "", 1, "date: invalid date '13320304'\n"),
])
def test_setting_the_clock_is_intercepted(dated, args, fail, want_set, want_out, want_status,
                                          want_err):
    log = os.path.join(dated, "clock.log")
    env_extra = {"CLOCKSHIM_LOG": log, "TZ": "UTC0"}
    if fail:
        env_extra["CLOCKSHIM_FAIL"] = "1"
    cmd, env = preloaded(shim("clockshim"), ["date"] + args, env_extra)
    # Belt and braces: the run also lacks the right to set the clock.
    script = (f"cd {shlex.quote(dated)}; exec {shlex.join(NO_CLOCK)} env -i "
              + " ".join(shlex.quote(f"{k}={v}") for k, v in env.items()
                         if k in env_extra or k in ("LD_PRELOAD", "ASAN_OPTIONS", "LC_ALL"))
              + " " + shlex.join(cmd))
    r = ns_run(script, timeout=60)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == \
        (want_status, want_out, want_err)
    lines = open(log).read().splitlines()
    assert lines[0] == "loaded 0 0"
    assert lines[1:] == ([f"clock_settime {want_set} 0"] if want_set else [])


def test_sleep():
    start = time.monotonic()
    r = ours("sleep", "1")
    took = time.monotonic() - start
    assert r.returncode == 0 and 0.95 < took < 30  # (a loaded machine may start it late)
    assert ours("sleep", "0").returncode == 0
    for args, err in ((["x"], b"sleep: invalid number 'x'\n"),
                      (["-1"], b"sleep: invalid number '-1'\n"),
                      (["1.5"], b"sleep: invalid number '1.5'\n")):
        r = ours("sleep", *args)
        assert (r.returncode, r.stderr) == (1, err)
    for args in ([], ["1", "2"]):
        r = ours("sleep", *args)
        assert r.returncode == 1 and b"\nUsage: sleep N\n\nPause for N seconds\n" in r.stderr
