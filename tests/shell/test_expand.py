"""Word expansion: parameters and their forms, command substitution, field
splitting, path names, tilde, quote removal, case patterns and here-document
bodies, against bash --posix where the shells agree, plus the shell's texts,
its deliberate differences and the mended faults (bytes 0x81-0x88 in every
context, here-documents streamed without corruption, tilde results not split,
digit references that do not wrap)."""
import os
import subprocess

import pytest

AGREE = [
    "IFS=:; x=a::b; set -- $x; printf '[%s]' \"$@\" $#",
    "x='  a  b  '; set -- $x; printf '[%s]' \"$@\"",
    "IFS=' :'; x='a : b::c'; set -- $x; printf '[%s]' \"$@\" $#",
    "x='a\tb\nc'; set -- $x; printf '[%s]' $#",
    "set --; set -- \"$@\"; printf '[%s]' $#; set -- \"\"; printf '[%s]' $#",
    "set -- a '' b; set -- \"$@\"; printf '[%s]' $# \"$@\"",
    "set --; set -- \"x$@y\" $@; printf '[%s]' $# \"$@\"",
    "unset IFS; set -- a b; printf '[%s]' \"$*\"; IFS=; printf '[%s]' \"$*\"; IFS=-; printf '[%s]' \"$*\" $*",
    "set -- a 'b c' d; printf '[%s]' \"$@\" \"x$@y\" $* \"$*\" $#",
    "set -- 'a b' c; IFS=; printf '[%s]' $@ $* x$@y \"$*\"; set -- a '' b; printf '[%s]' $@ $*",
    "x=a.b.c; printf '[%s]' ${x%.*} ${x%%.*} ${x#*.} ${x##*.} \"${x%\".\"*}\"",
    "x='a*b'; printf '[%s]' \"${x%\"*\"b}\" ${x#a\\*} ${x#*} ${x##*} \"${x%%b}\"",
    "x=abcabc; printf '[%s]' ${x#*b} ${x##*b} ${x%b*} ${x%%b*} \"${x#\"$x\"}\" ${x%[ab]c}",
    "x=; printf '[%s]' \"${x:-y}\" \"${x-y}\" \"${u:=z}\" \"$u\" ${x:+a} ${u:+\"a b\"}",
    "unset x; set -- ${x-a\\ b} ${x-a\" \"b} ${x-a b}; printf '[%s]' $#",
    "x='a b'; printf '[%s]' $x \"$x\" ${x+\"$x\"} \"${x+$x}\" ${y-$x} \"${y-$x}\"",
    "x=abc; printf '[%s]' ${#x} ${#u} \"${#x}\"; set -- 1 2 3; printf '[%s]' ${#} $#",
    "x=$(printf 'a\\n\\n\\n'); printf '[%s]' \"$x\"",
    "printf '[%s]' \"$(printf 'a  b')\" $(printf 'a  b') \"`printf '%s' '$x'`\"",
    "x=$(exit 3); printf '[%s]' $? \"$x\"",
    "y=~/a:~/b; printf '[%s]' ~ $y ~nosuchuser ~/x \"~\" x~ ~root",
    "a=1; b=2; printf '[%s]' \"$a$b\" '$a' \"\\$a\" \"a\\\\b\" \"a\\nb\" a\\b",
    "x='*'; printf '[%s]' \"$x\" \"${x}\"",
    "x=5; : ${y:=$x}; printf '[%s]' \"$y\"",
    "set -- 1 2 3 4 5 6 7 8 9 10 11; printf '[%s]' ${10} ${11} $11",
    "x=abc; case $x in a*) printf A;; esac; case $x in \"a*\") printf C;; *) printf D;; esac",
    "x='a*'; case abc in $x) printf E;; esac; case abc in \"$x\") printf F;; *) printf G;; esac",
    "case '[x' in [[]x) printf H;; esac; case 'a\\b' in 'a\\b') printf I;; esac",
    "case x in ~) printf T;; x) printf X;; esac",
    "printf '[%s]' $((1+2)) \"$((3))\" $(( $(printf 4) * 2 ))",
    "IFS=1; x=$((111)); set -- $x; printf '[%s]' $#",
    "v=$((3)); w=$(( v * 2 )); printf '[%s]' $w",
    "x=\"a b\"; y=$x; printf '[%s]' \"$y\"; z=${x}c; printf '[%s]' \"$z\"",
    "x='$y'; y=1; printf '[%s]' $x \"$x\"",
    "printf '[%s]' \"${x:-a\"b\"c}\" ${x:-'single quoted'}",
    "f() { printf '[%s]' \"$#\" \"$@\"; }; f; f ''; f a 'b c'",
    "set -- 'a b'; for i in \"$@\"; do printf '[%s]' \"$i\"; done",
    "printf '[%s]' * 2>/dev/null | grep -q . && printf ok",
    "x=$(printf 'a\\0b'); printf '[%s]' \"$x\"",
    "cat <<E\n${x:-d} $(printf c) `printf b` $((1+2)) \\$ \\` \\\\ \\a \"q\" 'q'\nE\n",
    "x=a; cat <<E\n${x%a}e ${y-\"w\"} $x$x\nE\n",
    "printf '%s\\n' a b | { read x; read y; printf '[%s%s]' \"$x\" \"$y\"; }",
    "x='a\\b'; printf '[%s]' \"${x%\\\\b}\" \"${x%%\\\\b}\" \"${x#a\\\\}\" ${x%\\\\b} \"${x#a\\\\\\\\}\"",
    "x='*b/'; printf '[%s]' \"${x#\\*}\" \"${x%\\/}\" \"${x%/}\"",
]


@pytest.mark.parametrize("snippet", AGREE)
def test_agrees_with_bash(shell, snippet):
    shell.agree(snippet)


GLOB_AGREE = [
    "printf '[%s]' * [ab]* 'q*' q\\* d/*/* \"[\" x[ */ d/e/? [!a]* [[:upper:]]* nomatch* \"$PWD\"/a*",
    "set -f; printf '[%s]' *; set +f; printf '[%s]' d/*",
    "x='*'; printf '[%s]' $x \"$x\"; x='d/*'; printf '[%s]' $x",
    "for f in *.txt; do printf '[%s]' \"$f\"; done",
]


@pytest.fixture
def globdir(tmp_path):
    for name in ("a", "b", "B", ".h", "c.txt", "q*"):
        (tmp_path / name).write_text("")
    (tmp_path / "d" / "e").mkdir(parents=True)
    (tmp_path / "d" / "e" / "f").write_text("")
    (tmp_path / "d" / ".x").write_text("")
    return tmp_path


@pytest.mark.parametrize("snippet", GLOB_AGREE)
def test_path_names_agree_with_bash(shell, globdir, snippet):
    shell.agree(snippet, cwd=str(globdir))


def test_hidden_names_and_the_dot_entries(shell, globdir):
    # Names that begin with "." match only a pattern that begins with ".",
    # and then "." and ".." match as well.
    r = shell.run("printf '[%s]' .* d/.*", cwd=str(globdir))
    assert r.stdout == b"[.][..][.h][d/.][d/..][d/.x]"


def test_deep_path_names(shell, tmp_path):
    # A path longer than the 2048-byte buffer is still matched whole.
    deep = tmp_path
    for _ in range(12):
        deep = deep / ("d" * 200)
    deep.mkdir(parents=True)
    (deep / "leaf").write_text("")
    snippet = "printf '[%s]' d*/*/*/*/*/*/*/*/*/*/*/*/l*"
    shell.agree(snippet, cwd=str(tmp_path))
    r = shell.run(snippet, cwd=str(tmp_path))
    assert r.stdout.endswith(b"/leaf]")


def test_sorted_by_bytes(shell, tmp_path):
    names = [b"b", b"B", b"a", b"_", b"\xe4", b"A1", b"a.b"]
    for name in names:
        open(os.path.join(os.fsencode(tmp_path), name), "w").close()
    r = shell.run("printf '%s\\n' *", cwd=str(tmp_path))
    assert r.stdout.split(b"\n")[:-1] == sorted(names)


# (snippet, stdout, stderr, status): messages, and where the shell differs
# from bash on purpose.
GOLDEN = [
    ("echo ${x?}; echo no", "", "sh: line 1: x: parameter not set\n", 2),
    ("x=; echo ${x:?}", "", "sh: line 1: x: parameter not set or null\n", 2),
    ("echo ${x:?boom $((1+1))}", "", "sh: line 1: x: boom 2\n", 2),
    ("readonly r=1; r=2", "", "sh: line 1: r: is read only\n", 2),
    ("readonly r=; : ${r:=2}", "", "sh: line 1: r: is read only\n", 2),
    (": ${1=a}", "", "sh: line 1: 1: bad variable name\n", 2),
    ("set -u; echo $nope", "", "sh: line 1: nope: parameter not set\n", 2),
    ("set -u; echo ${#nope}", "", "sh: line 1: nope: parameter not set\n", 2),
    ("set -u; printf '[%s]' ${nope-d} ${nope:+x} \"$@\" $#", "[d][0]", "", 0),
    ("unset x; printf '[%s]' ${x=~} \"$x\"", "[~][~]", "", 0),
    ("printf '[%s]' ${#x} ${x:-$(printf sub)}", "[0][sub]", "", 0),
    # Digit references that overflow are unset, never a small index.
    ("set -- a b; printf '[%s]' \"${4294967297-unset}\" \"${99999999999:-u}\" $4294967297", "[unset][u]", "", 0),
    ("set -u; set -- a; echo $4294967297", "", "sh: line 1: 4294967297: parameter not set\n", 2),
    # Tilde results are not split (HOME with a blank, IFS of "/").
    ("HOME='/tmp/a b'; set -- ~ ~/x; printf '[%s]' $# \"$1\"", "[2][/tmp/a b]", "", 0),
    ("HOME=/tmp/x; IFS=/; set -- ~; printf '[%s]' $#", "[1]", "", 0),
    ("x=x; printf '[%s]' $((x))", "", "sh: line 1: expression recursion loop detected\n", 2),
]


@pytest.mark.parametrize("snippet,out,err,status", GOLDEN)
def test_golden(shell, snippet, out, err, status):
    r = shell.run(snippet)
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (out, err, status)


def test_bytes_0x81_to_0x88_survive_every_context(shell, tmp_path):
    # Redirection targets (literal and from variables), assignments, case
    # subjects and patterns, here-document bodies, parameter words and trims.
    script = (
        b"f=$(printf 'x\\210y\\201z'); echo hi > \"$f\"; : > \xd1\x88\xd0\xb0\xd1\x80;"
        b" : > $f.2; for n in *; do printf '%s|' \"$n\"; done;"
        b" case \"$f\" in \"$f\") printf ok;; esac; case x\x81\x88 in x\x81\x88) printf OK;; esac;"
        b" g=$f; printf '[%s]' \"$g\" ${u:-\x85\x86} \"${g%z}\" ${g#x};"
        b" cat <<E\n$f \x81\x87\nE\n"
    )
    want = shell.bash(script, cwd=str(tmp_path)).stdout
    for p in tmp_path.iterdir():
        p.unlink()
    r = shell.run(script, cwd=str(tmp_path))
    assert (r.stdout, r.stderr) == (want, b"")
    assert r.stdout.startswith(b"x\x88y\x81z|x\x88y\x81z.2|\xd1\x88\xd0\xb0\xd1\x80|okOK")
    assert sorted(os.listdir(tmp_path.as_posix().encode())) == sorted(
        [b"x\x88y\x81z", b"x\x88y\x81z.2", b"\xd1\x88\xd0\xb0\xd1\x80"])


def test_here_documents_streamed_without_corruption(shell, tmp_path):
    # Bodies of every length around the pieces in which expanded bodies are
    # written, with arithmetic, trims and substitutions crossing each point.
    parts = ["x=a.b.c"]
    for n in range(0, 4300, 7):
        parts.append("cat <<EOF\n%s$((1+2)) ${x%%%%.*} ${x#*.} $(printf q) ${x:+$((3*4))}\nEOF" % ("p" * n))
    script = tmp_path / "hd.sh"
    script.write_text("\n".join(parts) + "\n")
    want = shell.bash("exec bash --posix " + str(script)).stdout
    r = shell.run(None, str(script), options=(), timeout=120)
    assert (r.stdout, r.stderr, r.returncode) == (want, b"", 0)


def test_large_expanded_here_document(shell, tmp_path):
    line = "a line with $x and $((1+1))\n"
    script = tmp_path / "big.sh"
    script.write_text("x=v\nwc -c <<E\n" + line * 200000 + "E\n")
    r = shell.run(None, str(script), options=(), timeout=120)
    assert (r.stdout.split(), r.returncode) == ([str(len("a line with v and 2\n") * 200000).encode()], 0)


def test_command_substitution_under_job_control(shell):
    # The job text of the substitution's child is made while the word is
    # being built; it must not overwrite it.
    r = subprocess.run(["script", "-qc", "%s -m -c 'x=$(printf sub); printf \"[%%s]\" \"$x\" \"$(printf a)$(printf b)\"'"
                        % shell.sh, "/dev/null"], capture_output=True, timeout=30,
                       env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
    assert r.stdout.replace(b"\r", b"") == b"[sub][ab]"


def test_command_substitution_volume(shell):
    r = shell.run("x=$(head -c 3000000 /dev/zero | tr '\\0' a); printf '%s' ${#x}", timeout=120)
    assert (r.stdout, r.returncode) == (b"3000000", 0)
