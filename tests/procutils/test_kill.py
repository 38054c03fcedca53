"""kill and killall.  Bad input first (nothing is meant to be signalled:
unknown names, ids above any pid_max); everything that calls kill(2) runs in
a pid namespace of its own, next to psmisc killall where the two agree."""
import shutil
import signal

import pytest

from obharness import cmdline, native, ns_run
from procfix import ns_script

NOPID = "2147483000"   # above every possible pid_max: never a process


def guarded(name, *args):
    """Runs omnibin as NAME in a pid namespace of its own (under qemu too), as
    its session leader: where nothing is meant to be signalled, a fault that
    sends a signal all the same cannot reach the machine's processes."""
    return ns_run(["setsid", "-w"] + cmdline("omnibin", list(args), argv0=name))


@pytest.mark.parametrize("name,args,status,out,err", [
    ("kill", [], 1, "", "kill: you need to specify whom to kill\n"),
    ("kill", ["-9"], 1, "", "kill: you need to specify whom to kill\n"),
    ("kill", ["-FOO", NOPID], 1, "", "kill: bad signal name 'FOO'\n"),
    ("kill", ["-SIG", NOPID], 1, "", "kill: bad signal name 'SIG'\n"),
    ("kill", ["-", NOPID], 1, "", "kill: bad signal name ''\n"),
    ("kill", ["-q", NOPID], 1, "", "kill: bad signal name 'q'\n"),
    ("kill", ["-99999999999", NOPID], 1, "", "kill: bad signal name '99999999999'\n"),
    # a number is taken as it stands, and the kernel refuses it (pid 1 is
    # the applet itself, in the namespace of the table)
    ("kill", ["-200", "1"], 1, "", "kill: cannot kill pid 1: Invalid argument\n"),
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
    ("pidof", [], 1, "", ""),
])
def test_bad_input(name, args, status, out, err):
    r = guarded(name, *args)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (status, out, err)


def test_lone_quiet_flag_shows_usage():
    r = guarded("killall", "-q")
    assert r.returncode == 1
    assert "Usage: killall [-q] [-SIG] process-name..." in r.stderr.decode()


def test_signal_table():
    r = guarded("kill", "-l")
    names = r.stdout.decode().split("\n")
    assert r.returncode == 0 and names[-1] == ""
    names = names[:-1]
    assert names[0] == "HUP" and "EXIT" not in names and len(names) == len(set(names))
    # every name goes back to its number, and that number to the name
    back = guarded("kill", "-l", *names).stdout.decode().split()
    again = guarded("kill", "-l", *back).stdout.decode().split()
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
    for sig, num in cases:
        # a child that ignores nothing; SIGCHLD does not end it, so end it after
        end = "" if num else "sleep 0.2; kill -9 $p; "
        script += f"sleep 100 & p=$!; until_ok running $p sleep; ob kill {sig} $p; s=$?; {end}wait $p; echo $s $?\n"
    got = run(script).split("\n")[:-1]
    for (sig, num), line in zip(cases, got):
        status, waited = map(int, line.split())
        assert status == 0, sig
        assert waited == (128 + num if num else 137), sig


@needs_ns
def test_kill_mixed_targets_and_groups():
    out = run(r'''
members() { [ "$(ps -o pid= -g $g | wc -l)" = "$1" ]; }
sleep 100 & a=$!
setsid bash -c 'sleep 100 & sleep 100 & wait' & g=$!
until_ok running $a sleep; until_ok members 3
ob kill -0 $a; echo "probe $?"
ob kill $a 99999 abc " -$g"; echo "status $?"
wait $a; echo "a $?"
until_ok members 0 && echo "group gone"
''')
    assert out.split("\n")[:-1] == ["probe 0", "status 2", "a 143", "group gone"]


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


def killall_script(cmd, fate):
    # a sleeper that got its signal is a zombie or gone a moment later; one
    # that still sleeps after a while (long for those meant to end, short for
    # those meant to live) is "alive", and is ended here
    tenths = 3 if fate.startswith("alive") else 100
    return ("sleep 100 & a=$!; sleep 100 & b=$!; until_ok running $a sleep && until_ok running $b sleep || exit 1\n"
            + cmd + " 2>/dev/null; s=$?; r=\n"
            f"for p in $a $b; do for i in $(seq {tenths}); do in_state $p S || break; sleep 0.1; done\n"
            "if in_state $p S; then r=\"${r}alive \"; kill -9 $p; wait $p; else wait $p; r=\"$r$? \"; fi; done\n"
            "echo \"$r$s\"\n")


@needs_ns
@pytest.mark.parametrize("cmd,status,fate", KILLALL_CASES)
def test_killall_like_psmisc(cmd, status, fate):
    psmisc = shutil.which("killall")
    assert psmisc, "psmisc is needed"
    for k in ("ob killall", psmisc):
        out = run(killall_script(cmd.replace("K", k, 1), fate))
        assert out == f"{fate} {status}\n", k


@needs_ns
def test_killall_names():
    out = run(r'''
d=$(mktemp -d)
cp /bin/sleep "$d/killall"; cp /bin/sleep "$d/averyveryverylongname"
"$d/killall" 100 & k=$!
"$d/averyveryverylongname" 100 & l=$!
until_ok running $k killall; until_ok running $l averyveryverylo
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


@needs_ns
def test_killall_signal_refused():
    # the kernel refuses signal 200: the failure counts, with the unsigned id
    r = ns_script("sleep 100 & a=$!; until_ok running $a sleep || exit 1; echo $a\n"
                  "ob killall -200 sleep obnosuchproc; echo \"status $?\"\n"
                  "ob killall -q -200 sleep; echo \"quiet $?\"; kill -9 $a; wait $a 2>/dev/null\n")
    pid, status, quiet = r.stdout.decode().split("\n")[:3]
    assert (status, quiet) == ("status 2", "quiet 1")
    assert r.stderr.decode() == (f"killall: cannot kill pid {pid}: Invalid argument\n"
                                 "killall: obnosuchproc: no process killed\n")
