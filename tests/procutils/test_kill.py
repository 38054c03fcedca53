"""kill and killall.  Bad input first (nothing is signalled: unknown names,
ids above any pid_max); everything that delivers a signal runs in a pid
namespace of its own, next to psmisc killall where the two agree."""
import shutil
import signal

import pytest

from obharness import applet, native
from procfix import ns_script

NOPID = "2147483000"   # above every possible pid_max: never a process


@pytest.mark.parametrize("name,args,status,out,err", [
    ("kill", [], 1, "", "kill: you need to specify whom to kill\n"),
    ("kill", ["-9"], 1, "", "kill: you need to specify whom to kill\n"),
    ("kill", ["-FOO", NOPID], 1, "", "kill: bad signal name 'FOO'\n"),
    ("kill", ["-SIG", NOPID], 1, "", "kill: bad signal name 'SIG'\n"),
    ("kill", ["-", NOPID], 1, "", "kill: bad signal name ''\n"),
    ("kill", ["-q", NOPID], 1, "", "kill: bad signal name 'q'\n"),
    ("kill", ["-l", "9"], 0, "KILL\n", ""),
    ("kill", ["-l", "137", "15", "0"], 0, "KILL\nTERM\nEXIT\n", ""),
    ("kill", ["-l", "KILL", "sigterm", "Hup"], 0, "9\n15\n1\n", ""),
    ("kill", ["-l", "9", "FOO", "15"], 1, "KILL\n", "kill: unknown signal 'FOO'\n"),
    ("kill", ["-l", "9x"], 1, "", "kill: unknown signal '9x'\n"),
    ("kill", ["-l", "99999999999"], 1, "", "kill: unknown signal '99999999999'\n"),
    ("kill", ["abc", "", "12x", "99999999999", NOPID], 5, "",
     "kill: bad pid 'abc'\nkill: bad pid ''\nkill: bad pid '12x'\nkill: bad pid '99999999999'\n"
     f"kill: cannot kill pid {NOPID}: No such process\n"),
    ("killall", [], 1, "", "killall: you need to specify whom to kill\n"),
    ("killall", ["-BAD", "x"], 1, "", "killall: bad signal name 'BAD'\n"),
    ("killall", ["-q", "-BAD", "x"], 1, "", "killall: bad signal name 'BAD'\n"),
    ("killall", ["obnosuchproc1", "obnosuchproc2"], 2, "",
     "killall: obnosuchproc1: no process killed\nkillall: obnosuchproc2: no process killed\n"),
    ("killall", ["-q", "obnosuchproc1"], 1, "", ""),
    ("killall", ["-q", "-9", "obnosuchproc1"], 1, "", ""),
])
def test_bad_input(name, args, status, out, err):
    r = applet(name, *args)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (status, out, err)


def test_lone_quiet_flag_shows_usage():
    r = applet("killall", "-q")
    assert r.returncode == 1
    assert "Usage: killall [-q] [-SIG] process-name..." in r.stderr.decode()


def test_signal_table():
    r = applet("kill", "-l")
    names = r.stdout.decode().split("\n")
    assert r.returncode == 0 and names[-1] == ""
    names = names[:-1]
    assert names[0] == "HUP" and "EXIT" not in names and len(names) == len(set(names))
    # every name goes back to its number, and that number to the name
    back = applet("kill", "-l", *names).stdout.decode().split()
    again = applet("kill", "-l", *back).stdout.decode().split()
    assert again == names
    if native():
        # the numbers are the platform's own
        assert [int(n) for n in back] == [signal.Signals["SIG" + n].value for n in names]


needs_ns = pytest.mark.native_only


def run(script):
    r = ns_script(script)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


@needs_ns
def test_kill_by_number_and_name():
    cases = [("", 15), ("-9", 9), ("-KILL", 9), ("-SIGKILL", 9), ("-sigkill", 9), ("-USR1", signal.SIGUSR1),
             ("-HUP", 1), ("-15", 15), ("-SIGCHLD", None)]
    script = ""
    for sig, _ in cases:
        # a child that ignores nothing; SIGCHLD does not end it, so end it after
        script += (f"sleep 100 & p=$!; ob kill {sig} $p; s=$?; "
                   "kill -0 $p 2>/dev/null && { sleep 0.1; kill -9 $p; }; wait $p; echo $s $?\n")
    got = run(script).split("\n")[:-1]
    for (sig, num), line in zip(cases, got):
        status, waited = map(int, line.split())
        assert status == 0, sig
        assert waited == (128 + num if num else 137), sig


@needs_ns
def test_kill_mixed_targets_and_groups():
    out = run(r'''
sleep 100 & a=$!
setsid bash -c 'sleep 100 & sleep 100 & wait' & g=$!
sleep 0.3
ob kill -0 $a; echo "probe $?"
ob kill $a 99999 abc " -$g"; echo "status $?"
wait $a; echo "a $?"
sleep 0.3
echo "group $(ps -o pid= -g $g | wc -l)"
''')
    assert out.split("\n")[:-1] == ["probe 0", "status 2", "a 143", "group 0"]


@needs_ns
def test_kill_messages_in_namespace():
    r = ns_script('ob kill 99999 " -99998"; echo $?')
    assert r.stdout == b"2\n"
    assert r.stderr.decode() == ("kill: cannot kill pid 99999: No such process\n"
                                 "kill: cannot kill pid -99998: No such process\n")


@needs_ns
def test_status_is_capped_not_wrapped():
    # 300 failures would read as 44 (300 mod 256)
    out = run("ob kill $(seq 40000 40299) 2>/dev/null; echo $?")
    assert out == "255\n"


@needs_ns
def test_kill_minus_one_stays_in_namespace():
    out = run(r'''
sleep 100 & a=$!; sleep 100 & b=$!
ob kill -9 -1; echo "status $?"
wait $a; echo "a $?"; wait $b; echo "b $?"
''')
    assert out == "status 0\na 137\nb 137\n"


KILLALL_CASES = [
    # script after two sleepers $a and $b; "K" stands for the killall under test
    ("K sleep", 0, "143 143"),
    ("K -USR1 sleep", 0, f"{128 + signal.SIGUSR1} {128 + signal.SIGUSR1}"),
    ("K -q -KILL sleep", 0, "137 137"),
    ("K -KILL sleep obnosuchproc", 1, "137 137"),
    ("K obnosuchproc", 1, "alive alive"),
    ("K -q obnosuchproc", 1, "alive alive"),
]


def killall_script(cmd):
    # a sleeper that got its signal is a zombie or gone (reaped) a moment later
    return ("sleep 100 & a=$!; sleep 100 & b=$!; sleep 0.2\n" + cmd + " 2>/dev/null; s=$?; r=; sleep 0.2\n"
            "for p in $a $b; do if [ \"$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)\" = S ]; then r=\"${r}alive \";"
            " kill -9 $p; wait $p; else wait $p; r=\"$r$? \"; fi; done; echo \"$r$s\"\n")


@needs_ns
@pytest.mark.parametrize("cmd,status,fate", KILLALL_CASES)
def test_killall_like_psmisc(cmd, status, fate):
    psmisc = shutil.which("killall")
    assert psmisc, "psmisc is needed"
    for k in ("ob killall", psmisc):
        out = run(killall_script(cmd.replace("K", k, 1)))
        assert out == f"{fate} {status}\n", k


@needs_ns
def test_killall_names():
    out = run(r'''
d=$(mktemp -d)
cp /bin/sleep "$d/killall"; cp /bin/sleep "$d/averyveryverylongname"
"$d/killall" 100 & k=$!
"$d/averyveryverylongname" 100 & l=$!
sleep 0.2
ob killall -KILL killall; echo "self $?"
wait $k; echo "namesake $?"
ob killall averyveryverylo; echo "cut $?"
kill -0 $l && echo "long alive"
ob /usr/bin/killall averyveryverylongname; echo "full $?"
wait $l; echo "long $?"
"$OMNIBIN" killall -q obnosuchproc; echo "by argument $?"
rm -rf "$d"
''')
    assert out.split("\n")[:-1] == ["self 0", "namesake 137", "cut 1", "long alive", "full 0", "long 143",
                                    "by argument 1"]
