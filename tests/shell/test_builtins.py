"""Builtins: the table, options and their scanner, variables and
parameters, directories, limits and masks, against bash --posix where the
shells agree, and the shell's own texts and listings."""
import os
import re
import subprocess

import pytest

from conftest import load_table

AGREE = load_table("builtins_agree.txt")


@pytest.mark.parametrize("snippet", AGREE)
def test_agrees_with_bash(shell, snippet, tmp_path):
    shell.agree(snippet, cwd=str(tmp_path))


GOLDEN = [
    ("getopts a o -a; printf '[%s]' \"$OPTARG\"", "[]", "", 0),
    ("getopts a o -x; printf '[%s][%s]' $o \"${OPTARG-unset}\"", "[?][unset]",
     "Illegal option -x\n", 0),
    ("getopts a: o -a; printf '[%s]' $o", "[?]", "No arg for -a option\n", 0),
    ("getopts a", "", "sh: getopts: line 1: usage: getopts optstring var [arg]\n", 2),
    ("read", "", "sh: read: line 1: arg count\n", 2),
    ("ulimit -f unlimitedXYZ; ulimit -f", "unlimited\n", "", 0),
    ("ulimit -f 99999999999999999999", "", "sh: ulimit: line 1: bad number\n", 2),
    ("ulimit -f 1x", "", "sh: ulimit: line 1: bad number\n", 2),
    ("ulimit -a 5", "", "sh: ulimit: line 1: too many arguments\n", 2),
    ("umask 089", "", "sh: umask: line 1: Illegal number: 089\n", 2),
    ("umask a+q", "", "sh: umask: line 1: illegal mode: a+q\n", 2),
    ("type nosuch; printf '[%s]' $?", "nosuch: not found\n[127]", "", 0),
    ("alias a=b; alias a; alias nope; printf '[%s]' $?", "a='b'\n[1]", "alias: nope not found\n", 0),
    ("unalias nope; printf '[%s]' $?", "[1]", "unalias: nope not found\n", 0),
    ("x=\"it's\"; alias q=\"p 'z'\"; export x; export -p | grep ' x='; alias q",
     "export x='it'\"'\"'s'\nq='p '\"'\"'z'\"'\"''\n", "", 0),
    ("export nv; export -p | grep ' nv$'", "export nv\n", "", 0),
    ("readonly r=1; readonly -p | grep ' r='", "readonly r='1'\n", "", 0),
    ("unset -v x; readonly ro=1; unset ro; printf '[%s]' $?", "[1]", "", 0),
    ("set -o vi; set -o | grep -E '^(vi|notify) '; set -b; set -o | grep '^notify'",
     "notify          off\nvi              off\nnotify          on\n", "", 0),
    ("set -o nosuchopt", "", "sh: set: line 1: illegal option -o nosuchopt\n", 2),
    ("set -Z", "", "sh: set: line 1: illegal option -Z\n", 2),
    ("cd /nonexistent_dir", "", "sh: cd: line 1: can't cd to /nonexistent_dir\n", 2),
    ("cd -Q", "", "sh: cd: line 1: illegal option -Q\n", 2),
    (". ./nosuchfile_q", "", "sh: .: line 1: can't open ./nosuchfile_q\n", 2),
    (". nosuchfile_q", "", "sh: .: line 1: nosuchfile_q: not found\n", 2),
    ("break 0", "", "sh: break: line 1: Illegal number: 0\n", 2),
    ("exit 4294967296", "", "sh: exit: line 1: Illegal number: 4294967296\n", 2),
    ("command -v", "", "", 0),
    ("command -v nosuch; printf '[%s]' $?", "[127]", "", 0),
    ("break; continue; printf '[%s]' $?", "[0]", "", 0),
    ("hash -r; hash nosuch_q; printf '[%s]' $?", "[1]", "sh: hash: line 1: nosuch_q: not found\n", 0),
    ("x=1 pwd >/dev/null; printf '[%s]' \"$x\"", "[]", "", 0),
    ("IFS=: read a b <<EOF\n1:2\nEOF\nprintf '[%s]' \"$a\" \"$b\" \"$IFS\"", "[1][2][ \t\n]", "", 0),
]


@pytest.mark.parametrize("snippet,out,err,status", GOLDEN)
def test_golden(shell, snippet, out, err, status, tmp_path):
    r = shell.run(snippet, cwd=str(tmp_path))
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (out, err, status)


def test_set_o_lists_all_options(shell):
    r = shell.run("set -o")
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "Current option settings"
    names = [ln.split()[0] for ln in lines[1:]]
    assert names == ["errexit", "noglob", "ignoreeof", "interactive", "monitor", "noexec",
                     "stdin", "xtrace", "verbose", "noclobber", "allexport", "notify",
                     "nounset", "vi"]
    assert all(re.fullmatch(r"\S+ +(on|off)", ln) and ln.index(ln.split()[1]) == 16
               for ln in lines[1:])


def test_help_and_times(shell):
    r = shell.run("help")
    text = r.stdout.decode()
    assert text.startswith("\nBuilt-in commands:\n-------------------\n\t. : alias")
    assert len(text.split()) - 3 == 38
    r = shell.run("times")
    assert re.fullmatch(rb"(\d+m\d+\.\d{3}s \d+m\d+\.\d{3}s\n){2}", r.stdout)


def test_ulimit_reaches_the_kernel(shell):
    r = shell.run("ulimit -n 77; cat /proc/self/limits")
    assert re.search(rb"Max open files +77 +77", r.stdout)
    r = shell.run("ulimit -a")
    assert len(r.stdout.splitlines()) == 11
    assert r.stdout.splitlines()[0].startswith(b"time(seconds)        ")


@pytest.mark.native_only
def test_ulimit_unprivileged_failure(shell):
    import shutil
    import tempfile
    d = tempfile.mkdtemp(prefix="shulimit")
    os.chmod(d, 0o755)
    sh = os.path.join(d, "sh")
    shutil.copy(os.path.realpath(shell.sh), sh)
    os.chmod(sh, 0o755)
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "/usr/bin/bash", "-c", 'exec -a sh "$0" -c "$1"', str(sh),
                        "ulimit -n 10; ulimit -H -n 20"],
                       capture_output=True, timeout=30, cwd="/")
    shutil.rmtree(d)
    assert (r.returncode, r.stderr) == (
        2, b"sh: ulimit: line 1: error setting limit (Operation not permitted)\n")


def test_listings_read_back(shell, tmp_path):
    dump = tmp_path / "dump"
    shell.run("x=\"it's \\\"q\\\" \\$y\"; export x; readonly r=\"a'b\"; alias q=\"p 'z'\"; "
              "{ export -p; readonly -p; alias; } > dump", cwd=str(tmp_path))
    assert dump.exists()
    r = shell.run(". ./dump 2>/dev/null; printf '[%s]' \"$x\" \"$r\"; "
                  "eval \"alias $(grep '^q=' dump)\"; alias q", cwd=str(tmp_path))
    assert r.stdout == b"[it's \"q\" $y][a'b]q='p '\"'\"'z'\"'\"''\n"


def test_read_large_line_and_nul_bytes(shell, tmp_path):
    (tmp_path / "in").write_bytes(b"a\0b " + b"x" * (1 << 20) + b"\n")
    r = shell.run("read a b <in; printf '%s %s' \"$a\" ${#b}", cwd=str(tmp_path))
    assert r.stdout == b"ab 1048576"


def test_cd_into_deleted_and_unreadable_directories(shell, tmp_path):
    r = shell.run("mkdir gone; cd gone; rmdir ../gone; cd .; printf '[%s]' $?; cd ..; "
                  "printf '[%s]' $?", cwd=str(tmp_path))
    assert (r.stdout, r.stderr) == (b"[2][0]", b"sh: cd: line 1: can't cd to .\n")
