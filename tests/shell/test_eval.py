"""Evaluation: statuses, flow, errexit, functions, subshells and pipelines,
against bash --posix where the shells agree, and the shell's own texts and
deliberate differences (golden rows)."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import load_table

AGREE = load_table("eval_agree.txt")


@pytest.mark.parametrize("snippet", AGREE)
def test_agrees_with_bash(shell, snippet, tmp_path):
    shell.agree(snippet, cwd=str(tmp_path))


# (snippet, stdout, stderr, status): the shell's messages and the places where
# it differs from bash on purpose.
GOLDEN = [
    ("set -- a b c d e f g h i j k; printf '[%s]' $10", "[j]", "", 0),
    ("f(){ :; }; y=3 f; printf '[%s]' \"$y\"", "[3]", "", 0),
    ("for i in 1; do break 0; done; printf no", "", "sh: break: line 1: Illegal number: 0\n", 2),
    ("set -- a; shift 3; printf no", "", "sh: shift: line 1: can't shift that many\n", 2),
    ("set -- a b c; shift 4294967297; printf no", "",
     "sh: shift: line 1: Illegal number: 4294967297\n", 2),
    ("printf x >&5; printf '[%s]' $?", "[2]", "sh: line 1: 5: Bad file descriptor\n", 0),
    ("exec /nonexistent; printf no", "", "sh: exec: line 1: /nonexistent: not found\n", 2),
    ("/nonexistent/x", "", "sh: line 1: /nonexistent/x: not found\n", 127),
    ("set -e; (false); printf after", "after", "", 0),
    ("set -e; x=$(false; printf in); printf '[%s]' \"$x\"", "[in]", "", 0),
    ("pwd >/dev/full; printf '[%s]' $?", "[1]", "", 0),
    ("type nosuch", "nosuch: not found\n", "", 127),
    ("type if :; f(){ :; }; type f", "if is a shell keyword\n: is a special shell builtin\n"
     "f is a shell function\n", "", 0),
    ("x=1; readonly x; x=2; printf no", "", "sh: line 1: x: is read only\n", 2),
    ("f() { printf '[%s]' $#; }; set -- 1 2; f; printf '[%s]' $#", "[0][2]", "", 0),
    ("printf a | nosuch_cmd_q; printf '[%s]' $?", "[127]", "sh: line 1: nosuch_cmd_q: not found\n", 0),
]


@pytest.mark.parametrize("snippet,out,err,status", GOLDEN)
def test_golden(shell, snippet, out, err, status):
    r = shell.run(snippet)
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (out, err, status)


def test_xtrace(shell):
    r = shell.run("printf x >/dev/null; y=1; printf '%s' 'a b' >/dev/null", options=("-xc",))
    assert r.stderr == b"+ printf x\n+ y=1\n+ printf %s a b\n"
    r = shell.run("PS4='> '; set -x; : one two 2>/dev/null")
    assert r.stderr == b"> : one two\n"


def test_exec_fallback_for_scripts_without_format(shell, tmp_path):
    # a file without "#!" that the kernel refuses (ENOEXEC) runs through /bin/sh
    sc = tmp_path / "sc"
    sc.write_text('printf "[%s]" "$1"\n')
    sc.chmod(0o755)
    r = shell.run("./sc A; printf '[%s]' $?", cwd=str(tmp_path))
    assert r.stdout == b"[A][0]"
    ne = tmp_path / "ne"
    ne.write_text("")
    r = shell.run("./ne", cwd=str(tmp_path))
    assert (r.returncode, r.stderr) == (126, b"sh: line 1: ./ne: Permission denied\n")


def test_lookup_rehash_after_cd(shell, tmp_path):
    for d in ("d1", "d2"):
        (tmp_path / d / "bin").mkdir(parents=True)
        f = tmp_path / d / "bin" / "foo"
        f.write_text("#!/bin/sh\nprintf '%s\\n' " + d + "\n")
        f.chmod(0o755)
    r = shell.run("PATH=bin:/usr/bin; cd d1; foo; hash; cd ../d2; hash; foo", cwd=str(tmp_path))
    assert r.stdout == b"d1\nbin/foo\nbin/foo*\nd2\n", r.stderr


def test_percent_builtin_path_entries(shell, tmp_path):
    b2 = tmp_path / "bin2"
    b2.mkdir()
    (b2 / "pwd").write_text("#!/bin/sh\nprintf script\n")
    (b2 / "pwd").chmod(0o755)
    r = shell.run("PATH=%s:/x/%%builtin:/usr/bin; pwd" % b2, cwd="/")
    assert r.stdout == b"script"
    r = shell.run("PATH=/x/%%builtin:%s; pwd" % b2, cwd="/")
    assert r.stdout == b"/\n"


def test_func_path_entry_loads_a_definition(shell, tmp_path):
    fd = tmp_path / "fn"
    fd.mkdir()
    (fd / "greet").write_text("greet() { printf 'hi %s' \"$1\"; }\n")
    (fd / "bad").write_text(": nothing\n")
    r = shell.run("PATH=%s/%%func:/usr/bin; greet you; bad" % fd)
    assert r.stdout == b"hi you"
    assert r.stderr == ("sh: line 1: bad not defined in %s/bad\n" % fd).encode()


STRACE = shutil.which("strace")


def count_forks(shell, snippet, tmp_path):
    tr = tmp_path / "tr"
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=fork,vfork,clone,clone3", "-o",
                        str(tr)] + shell.argv() + ["-c", snippet],
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    n = 0
    for line in tr.read_text().splitlines():
        if re.search(r"\b(clone3?|v?fork)\(", line) and "CLONE_THREAD" not in line:
            n += 1
    return n


@pytest.mark.native_only
@pytest.mark.skipif(not STRACE, reason="strace is in .ci/packages.txt")
@pytest.mark.parametrize("snippet,forks", [
    ("/bin/true", 0),
    ("(/bin/true)", 0),
    ("if :; then /bin/true; fi", 0),
    (": && /bin/true", 0),
    ("trap : EXIT; /bin/true", 1),
    ("/bin/true | /bin/cat", 2),
    ("/bin/true | /bin/true | /bin/cat", 3),
    ("x=$(/bin/true)", 1),
    ("f() { /bin/true; }; f; f", 2),
    ("f() { :; }; f; :", 0),
])
def test_fork_counts(shell, snippet, forks, tmp_path):
    assert count_forks(shell, snippet, tmp_path) == forks


@pytest.mark.native_only
@pytest.mark.skipif(not STRACE, reason="strace is in .ci/packages.txt")
def test_pipeline_members_are_looked_up_before_forking(shell, tmp_path):
    tr = tmp_path / "tr"
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=stat,newfstatat,statx,execve", "-o", str(tr)]
                   + shell.argv() + ["-c", "PATH=/nonexistent:/usr/bin; date | cat >/dev/null"],
                   capture_output=True, timeout=30)
    lines = tr.read_text().splitlines()
    stats = [ln for ln in lines if "/nonexistent/date" in ln and "exec" not in ln]
    assert len(stats) == 1, lines
    assert not [ln for ln in lines if "execve(\"/nonexistent/" in ln]


CONFIGURE_AC = """AC_INIT([probe], [1.0])
AC_PROG_CC
AC_CHECK_HEADERS([stdio.h nosuch.h])
AC_CHECK_FUNCS([fork nosuchfn])
AC_CONFIG_HEADERS([config.h])
AC_CONFIG_FILES([out.txt])
AC_OUTPUT
"""


@pytest.mark.native_only
@pytest.mark.skipif(not shutil.which("autoheader") or not shutil.which("cc"),
                    reason="autoconf is in .ci/packages.txt")
def test_autoconf_configure_matches_bash(shell, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "configure.ac").write_text(CONFIGURE_AC)
    (src / "out.txt.in").write_text("cc=@CC@ defs=@DEFS@ prefix=@prefix@\n")
    for tool in ("autoconf", "autoheader"):
        subprocess.run([tool], cwd=str(src), check=True, capture_output=True, timeout=120)
    results = {}
    for name, sh in (("bash", "/usr/bin/bash"), ("ours", shell.sh)):
        d = tmp_path / name
        shutil.copytree(src, d)
        env = dict(os.environ, CONFIG_SHELL=sh, LC_ALL="C")
        cmd = [sh, "./configure"] if name == "ours" else ["/usr/bin/bash", "--posix", "./configure"]
        r = subprocess.run(cmd, cwd=str(d), env=env, capture_output=True, timeout=300)
        assert r.returncode == 0, (name, r.stdout[-2000:], r.stderr[-2000:])
        results[name] = ((d / "config.h").read_text(), (d / "out.txt").read_text())
        if name == "ours":
            assert ("SHELL='%s'" % sh) in (d / "config.log").read_text()
    assert results["ours"] == results["bash"]
    assert "#define HAVE_STDIO_H 1" in results["ours"][0]
    assert "#define HAVE_NOSUCHFN" not in results["ours"][0]


@pytest.mark.native_only
def test_large_lists_and_many_background_jobs(shell):
    r = shell.run("n=0; for i in $(seq 200000); do n=$((n+1)); done; printf '[%s]' $n", timeout=120)
    assert r.stdout == b"[200000]"
    r = shell.run("i=0; while :; do /bin/true & i=$((i+1)); case $i in 200) break;; esac; done; "
                  "wait; wait $!; printf '[%s]' $?", timeout=120)
    assert r.stdout == b"[0]"
