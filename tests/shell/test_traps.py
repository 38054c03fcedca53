"""Traps and signals: trap actions at node ends, during wait, during a
builtin loop and a blocking read; inherited ignores; the kill builtin through
the kill applet; foreground death messages.  Everything that sends a signal
runs in a pid namespace of its own."""
import signal
import subprocess

import pytest

import obharness
from conftest import base_env, ns_shell_cmd

pytestmark = pytest.mark.native_only


def in_ns(shell, snippet, timeout=30, bash=False):
    inner = ('/usr/bin/bash --posix -c "$1"' if bash else '(exec -a sh "$SH" -c "$1")')
    cmd = obharness.ns_cmd(["/usr/bin/bash", "-c",
                            'SH=$0; S=$0; export S; ' + inner + '; exit $?',
                            "/usr/bin/bash" if bash else shell.sh, snippet])
    env = base_env(shell.sh)
    r = subprocess.run(cmd, capture_output=True, timeout=timeout, env=env)
    assert not (r.returncode == 99 and b"nsguard" in r.stderr), r.stderr
    return r


USR1 = int(signal.SIGUSR1)

AGREE = [
    "trap 'printf got' USR1; (sleep 0.3; kill -USR1 $$) & sleep 5 & wait $!; printf '[%s]' $?",
    "(trap '' TERM; exec $S -c 'trap \"printf t\" TERM; kill -TERM $$; printf alive')",
    "trap '' INT; $S -c 'kill -INT $$; printf survived'",
    "trap 'printf bye' EXIT; exit 3",
    "sleep 100 & kill %1; wait $!; printf '[%s]' $?",
    "sleep 100 | sleep 101 & kill %1; wait; printf done",
    "trap 'printf h' HUP; trap 'printf t' TERM; kill -HUP $$; kill -TERM $$; printf end",
    "trap 'printf u; exit 0' USR1; (sleep 0.3; kill -USR1 $$) & while :; do :; done",
    "trap 'printf i' INT; kill -INT $$; printf '[%s]' $?",
    "trap 'exit 9' TERM; kill $$; printf no",
    "$S -c 'kill -INT $$; printf no'; printf '[%s]' $?",
]


@pytest.mark.parametrize("snippet", AGREE)
def test_agrees_with_bash(shell, snippet):
    a = in_ns(shell, snippet, bash=True)
    b = in_ns(shell, snippet)
    assert (b.stdout, b.returncode) == (a.stdout, a.returncode), (snippet, b.stderr)


def test_trap_during_wait_status(shell):
    r = in_ns(shell, "trap 'printf got' USR1; (sleep 0.3; kill -USR1 $$) & sleep 5 & "
                     "wait $!; printf '[%s]' $?")
    assert r.stdout == b"got[%d]" % (128 + USR1)


def test_trap_during_blocking_read(shell, tmp_path):
    r = in_ns(shell, "cd %s; mkfifo p; exec 3<>p; trap 'printf r' USR1; "
                     "{ sleep 0.3; kill -USR1 $$; sleep 0.3; printf 'data\\n' >&3; } & "
                     "read x <&3; printf '[%%s]' \"$x\"" % tmp_path)
    assert r.stdout == b"r[data]"


def test_kill_builtin_uses_the_applet(shell, shbin):
    r = subprocess.run([shbin + "/ash", "-c", "kill -l 9; kill -l KILL; kill -l | head -1"],
                       capture_output=True, timeout=10)
    assert r.stdout == b"KILL\n9\nHUP\n"
    r = shell.run("kill -l FOO; printf '[%s]' still")
    assert r.stdout == b"[still]"
    assert r.stderr.startswith(b"sh: ")
    r = shell.run("kill; printf '[%s]' $?")
    assert r.stdout == b"[1]"


def test_foreground_death_messages(shell):
    r = in_ns(shell, 'for s in KILL INT PIPE TERM; do $S -c "kill -$s \\$\\$"; done')
    assert r.stderr.decode() == "%s\n%s\n" % (signal.strsignal(signal.SIGKILL),
                                              signal.strsignal(signal.SIGTERM))


GOLDEN = [
    ("trap 'echo it'\\''s' INT; trap 'printf x' 0; trap",
     "trap -- 'printf x' EXIT\ntrap -- 'echo it'\"'\"'s' INT\nx", "", 0),
    ("trap x 128", "", "sh: trap: line 1: 128: bad trap\n", 2),
    ("trap x SIGFOO", "", "sh: trap: line 1: SIGFOO: bad trap\n", 2),
    ("trap 'printf a' EXIT; trap - 0; trap", "", "", 0),
    ("sleep 1 & fg %1", "", "sh: fg: line 1: job %1 not created under job control\n", 2),
    ("jobs %9; printf '[%s]' $?", "[2]", "sh: jobs: line 1: No such job: %9\n", 0),
    ("jobs %0", "", "sh: jobs: line 1: No such job: %0\n", 2),
    ("fg", "", "sh: fg: line 1: No current job\n", 2),
    ("sleep 1 & jobs %-", "", "sh: jobs: line 1: No previous job\n", 2),
    ("sleep 1 & sleep 1 & jobs %sl", "", "sh: jobs: line 1: No such job: %sl\n", 2),
    ("trap '' INT; (trap)", "trap -- '' INT\n", "", 0),
    ("trap 'printf x' INT; (trap)", "", "", 0),
    ("wait 99999; printf '[%s]' $?", "[127]", "", 0),
    ("wait x1", "", "sh: wait: line 1: Illegal number: x1\n", 2),
    ("(exit 3) & wait %1; printf '[%s]' $?", "[3]", "", 0),
    ("trap 'n=$((n+1))' CHLD; /bin/true; printf '[%s]' $n", "[1]", "", 0),
]


@pytest.mark.parametrize("snippet,out,err,status", GOLDEN)
def test_golden(shell, snippet, out, err, status):
    r = in_ns(shell, snippet)
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (out, err, status)


def test_script_dies_of_sigint_after_its_foreground_child(shell):
    # the child ignores SIGINT and lives on; the script ends by SIGINT once it is done
    driver = ("import subprocess, sys, time\n"
              "p = subprocess.Popen([sys.argv[1], '-c', '(trap \"\" INT; sleep 0.6; printf child); "
              "printf after'])\n"
              "time.sleep(0.2)\n"
              "p.send_signal(2)\n"
              "sys.stdout.flush()\n"
              "print(' rc=%d' % p.wait())\n")
    cmd = obharness.ns_cmd([obharness.PYTHON, "-c", driver, shell.sh])
    r = subprocess.run(cmd, capture_output=True, timeout=30, env=base_env(shell.sh))
    assert r.stdout == b"child rc=%d\n" % -signal.SIGINT
