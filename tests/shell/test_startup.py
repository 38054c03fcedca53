"""Start-up: the command line (-c with $0 and arguments, a script, -s),
login shells reading /etc/profile and $HOME/.profile, the exit path with the
EXIT trap, and the environment."""
import os
import subprocess

import pytest

import obharness
from conftest import base_env


def test_command_string_with_name_and_arguments(shell):
    r = shell.run('printf "%s %s" $0 $1', "x", "y")
    assert r.stdout == b"x y"
    r = shell.run(None)
    assert (r.returncode, r.stderr) == (2, b"sh: -c requires an argument\n")


def test_script_with_arguments_and_errors(shell, tmp_path):
    (tmp_path / "s").write_text('printf "[%s][%s]" "$0" "$1"\n')
    r = shell.run(None, "s", "arg", cwd=str(tmp_path), options=())
    assert r.stdout == b"[s][arg]"
    (tmp_path / "bad").write_text("printf one\nfi\nprintf two\n")
    r = shell.run(None, "bad", cwd=str(tmp_path), options=())
    assert (r.stdout, r.returncode) == (b"one", 2)
    assert r.stderr == b'bad: line 2: syntax error: "fi" unexpected\n'
    r = shell.run(None, "nosuch", cwd=str(tmp_path), options=())
    assert (r.returncode, r.stderr) == (2, b"sh: can't open nosuch\n")
    (tmp_path / "nonl").write_text("printf last")
    r = shell.run(None, "nonl", cwd=str(tmp_path), options=())
    assert r.stdout == b"last"


def test_noexec_parses_only(shell, tmp_path):
    (tmp_path / "s").write_text("printf ran\n")
    (tmp_path / "bad").write_text("printf ran\nfi\n")
    assert shell.run(None, "s", cwd=str(tmp_path), options=("-n",)).stdout == b""
    r = shell.run(None, "bad", cwd=str(tmp_path), options=("-n",))
    assert (r.stdout, r.returncode) == (b"", 2)
    r = shell.run("printf ran", options=("-nc",))
    assert (r.stdout, r.returncode) == (b"", 0)


def test_stdin_and_pipe_input(shell):
    r = shell.run(None, "a", "b", options=("-s",), stdin='printf "[%s]" "$@"\n')
    assert r.stdout == b"[a][b]"
    r = shell.run(None, options=(), stdin="printf '%s' $-\n")
    assert b"i" not in r.stdout and b"built-in shell" not in r.stdout
    r = shell.run(None, options=(), stdin="printf a\nexit 4\nprintf b\n")
    assert (r.stdout, r.returncode) == (b"a", 4)


@pytest.mark.parametrize("snippet,out,status", [
    ("trap 'printf bye' EXIT; exit 3", b"bye", 3),
    ("trap 'exit 5' EXIT; exit 3", b"", 5),
    ("trap 'printf bye' EXIT; false", b"bye", 1),
    ("trap 'printf bye' EXIT; set -e; false; printf no", b"bye", 1),
    ("trap 'printf bye' EXIT; fi", b"", 2),
    ("trap 'printf bye' EXIT; x=${u?}", b"bye", 2),
    ("trap 'printf bye' EXIT; (exit 4); printf '[%s]' $?", b"[4]bye", 0),
    ("trap 'printf \"[%s]\" $?' EXIT; exit 6", b"[6]", 6),
])
def test_exit_trap_on_every_way_out(shell, snippet, out, status):
    r = shell.run(snippet)
    assert (r.stdout, r.returncode) == (out, status), r.stderr


def test_environment_import_and_pwd(shell, tmp_path):
    r = shell.run("printf '[%s]' \"$FOO\"; /usr/bin/env | grep '^FOO='", env={"FOO": "bar"})
    assert r.stdout == b"[bar]FOO=bar\n"
    r = shell.run("printf '[%s]' \"$PWD\" \"$PPID\"", env={"PWD": "/nonexistent"}, cwd="/usr")
    assert r.stdout.startswith(b"[/usr][")
    os.symlink("/usr", tmp_path / "lnk")
    r = shell.run("pwd; pwd -P", env={"PWD": str(tmp_path / "lnk")}, cwd=str(tmp_path / "lnk"))
    assert r.stdout == (str(tmp_path / "lnk") + "\n/usr\n").encode()


@pytest.mark.native_only
def test_login_shell_reads_profiles(shell, tmp_path):
    home = tmp_path / "h"
    home.mkdir()
    (tmp_path / "p").write_text("printf P1\n")
    (home / ".profile").write_text("printf P2\n")
    cwdp = tmp_path / "cwd"
    cwdp.mkdir()
    (cwdp / ".profile").write_text("printf WRONG\n")
    inner = ('mount --bind "$1" /etc/profile && cd "$3" && '
             'HOME="$2" "$SH" -l -c "printf C" && HOME="$2" "$SH" --login -c "printf D" && '
             'HOME="$2" bash -c \'exec -a -sh "$SH" -c "printf E"\' && '
             'HOME= "$SH" -l -c "printf F" && HOME="$2" "$SH" -c "printf G"')
    cmd = obharness.ns_cmd(["/usr/bin/bash", "-c", 'SH=$0; export SH; ' + inner, shell.sh,
                            str(tmp_path / "p"), str(home), str(cwdp)], pid=False)
    r = subprocess.run(cmd, capture_output=True, timeout=30, env=base_env(shell.sh))
    assert r.stdout == b"P1P2CP1P2DP1P2EP1FG", r.stderr


@pytest.mark.native_only
def test_profile_error_ends_a_script_shell(shell, tmp_path):
    home = tmp_path / "h"
    home.mkdir()
    (tmp_path / "p").write_text("")
    (home / ".profile").write_text("printf P2\nfi\nprintf not\n")
    cmd = obharness.ns_cmd(["/usr/bin/bash", "-c", 'mount --bind "$1" /etc/profile && '
                            'HOME="$2" "$0" -l -c "printf C"', shell.sh, str(tmp_path / "p"),
                            str(home)], pid=False)
    r = subprocess.run(cmd, capture_output=True, timeout=30, env=base_env(shell.sh))
    assert (r.stdout, r.returncode) == (b"P2", 2), r.stderr


@pytest.mark.native_only
def test_linetool_runs_its_commands_through_our_sh(tmp_path):
    # /bin/sh is our shell in a mount namespace of the test's own
    linetool = obharness.prog("linetool")
    standin = os.path.join(os.path.dirname(__file__), "..", "linetool", "standin", "bin")
    journal = tmp_path / "wan.log"
    inner = ('mount --bind "$0" /bin/sh && /bin/sh -c "set -o" | head -1 && '
             '"$1" begin --modulation dp && "$1" begin --modulation b --up')
    env = base_env("/bin/sh", {"PATH": os.path.abspath(standin) + ":/usr/bin:/bin",
                               "WAN_JOURNAL": str(journal)})
    cmd = obharness.ns_cmd(["/usr/bin/bash", "-c", inner, obharness.prog("omnibin"), linetool],
                           pid=False)
    r = subprocess.run(cmd, capture_output=True, timeout=30, env=env)
    assert (r.returncode, r.stdout) == (0, b"Current option settings\n"), r.stderr
    calls = [ln for ln in journal.read_text().splitlines()]
    assert calls == ['["ghs", "set", "std", "manual", "1", "0", "0", "0", "1"]',
                     '["ghs", "set", "annex", "b"]']
