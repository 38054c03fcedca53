"""sed against GNU sed: the same script and input through both, comparing
standard output and exit status.  Rows where n or N reach the end of the
input run GNU sed with POSIXLY_CORRECT=1, whose behaviour there is ours."""
import os
import random
import subprocess

import pytest

from obharness import applet

GNU_SED = "/usr/bin/sed"

LINES = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n"
WORDS = "foo bar baz\nbar foo\n\nfoofoo bar\nx y z\nend foo\n"

# (script args, input); scripts as argument lists
ROWS = [
    # classic one-liners
    (["$!N;P;D"], LINES),
    (["1!G;h;$!d"], LINES),
    (["="], LINES),
    (["-n", "$="], LINES),
    (["$!N;s/\\(.*\\)\\n\\(.*\\)/\\2\\n\\1/"], LINES),
    ([":a;N;$!ba;s/\\n/,/g"], LINES),
    (["-n", "2,4p"], LINES),
    (["n;d"], LINES),
    (["$!N;$!D"], LINES),
    (["-n", "h;n;G;p"], LINES),
    (["s/^[ \t]*//;s/[ \t]*$//"], "  a b  \n\tc\t\n"),
    # substitution flags
    (["s/o/0/"], WORDS),
    (["s/o/0/g"], WORDS),
    (["s/o/0/2"], WORDS),
    (["s/^f/F/g"], WORDS),
    (["s/^f/F/2"], WORDS),
    (["s/^/>/g"], WORDS),
    (["s/$/</g"], WORDS),
    (["s/x*/-/g"], "abc\n"),
    (["s/b*/-/g"], "abc\n"),
    (["s/b*/x/2"], "abc\n"),
    (["s/b*/x/3"], "abcbd\n"),
    (["-n", "s/foo/FOO/p"], WORDS),
    (["s/FOO/X/I"], WORDS),
    (["s/\\(foo\\)\\(bar\\)*/[\\1|\\2]/g"], WORDS),
    (["s/o\\+/<&>/g"], WORDS),
    (["s/./\\&&/g"], "ab\n"),
    (["s/a/\\n/g"], "banana\n"),
    (["s/a/\\t/"], "banana\n"),
    (["s|/|\\||g"], "/usr/bin\n"),
    (["s,a\\,b,X,"], "a,b\n"),
    (["s|a\\|b|X|"], "a|b\n"),
    (["s/[/]/X/g"], "a/b/c\n"),
    (["s/[\\/]/X/g"], "a\\b/c\n"),                # a backslash in brackets is itself
    (["s/[]]/X/g"], "a]b\n"),
    (["s/[^]a]/X/g"], "a]b\n"),
    (["s/[[:digit:]/]/X/g"], "a1/b\n"),
    (["s/a/b/;s//X/"], "aaa\n"),
    (["/o/s//0/g"], WORDS),
    (["-n", "/t/p;//p"], LINES),                         # an empty address is the last pattern
    (["-r", "s/(fo+)|(ba.)/<\\1\\2>/g"], WORDS),
    (["-r", "s/o{2}/00/"], WORDS),
    (["s/foo/bar/;tx;s/$/ no/;b;:x;s/$/ yes/"], WORDS),
    (["s/foo/bar/;Tx;s/$/ yes/;b;:x;s/$/ no/"], WORDS),
    (["s/a/X/;N;tY;s/$/ no/;b;:Y;s/$/ yes/"], "a\nb\n"),   # reading a line clears the flag
    (["s/a/X/;n;tY;s/$/ no/;b;:Y;s/$/ yes/"], "a\nb\n"),
    (["s/\\(a\\)\\|b/\\1/g"], "abab\n"),
    # patterns whose plain parts are looked for before the matcher runs
    (["s/ab*c/X/g"], "ac abc abbc xbc\n"),
    (["s/\\(ab\\)*c/X/g"], "c abc ababc\n"),
    (["s/xa\\{0\\}b/X/"], "xb xab\n"),
    (["s/fo\\?o/X/g"], "fo foo\n"),
    (["-r", "s/(ab)?cd/X/g"], "cd abcd\n"),
    (["-r", "s/abc|xyz/X/g"], "xyz abc\n"),
    (["-r", "s/ab{2,}c/X/g"], "abc abbc\n"),
    (["s/[[:space:]]foo$/X/"], "a foo\n"),
    (["-n", "/^a.*z$/p"], "abz\naz\nza\n"),
    (["y/abc/xyz/"], "aabbcc\n"),
    (["y/a\\/b/x|y/"], "a/b\n"),
    (["y,a\\,,x.,"], "a,b\n"),
    # ranges
    (["2,4d"], LINES),
    (["4,2d"], LINES),
    (["/two/,/four/d"], LINES),
    (["/o/,/o/d"], LINES),
    (["-n", "/t/,$p"], LINES),
    (["-n", "/five/,3p"], LINES),
    (["-n", "$,/x/p"], LINES),
    (["2,4!d"], LINES),
    (["-n", "/x/,/y/p"], "a\nxy\nb\ny\nc\n"),
    (["3,/e/d"], LINES),
    (["1,/o/d"], LINES),
    (["$d"], LINES),
    (["7,9d"], LINES),
    # blocks and branches
    (["-n", "/x/{/a/{p;};p;}"], "xa\nb\nxb\n"),
    (["/t/{s/t/T/;/e/{s/e/E/}}"], LINES),
    (["-n", "2,5{/e/!p}"], LINES),
    (["/f/!{s/o/0/g}"], LINES),
    (["-n", "/o/{p;p}"], LINES),
    (["b end;s/o/0/;:end"], LINES),
    ([":a;s/^.\\{1,5\\}$/ &/;ta"], "ab\nabcdef\n"),
    # text commands
    (["$c\\\nX"], "a\nb\n"),
    (["$c\\\nX"], "a\nb"),
    (["2c\\\nX"], LINES),
    (["2,4c\\\nX"], LINES),
    (["2!c\\\nX"], "a\nb\nc\n"),
    (["2a\\\nadded"], LINES),
    (["2i\\\ninserted"], LINES),
    (["1a\\\nl1\\\nl2"], "x\n"),
    (["a foo"], "x\ny\n"),
    (["i\\  lead"], "x\n"),
    (["-e", "a\\", "-e", "foo"], "x\n"),
    (["$a END"], "a\nb"),
    (["1i\\\nfirst", "-"], "x\n"),
    (["2q"], LINES),
    (["-n", "2{p;q}"], LINES),
    (["2{a\\\nA\nq}"], LINES),
    (["/two/{N;N;s/\\n/+/g}"], LINES),
    (["$!{N};P;D"], LINES),
    (["1{N;N};/b/a\\\nY\nP;D"], "a\nb\nc\nd\n"),  # D keeps the queue
    (["1{N;N};i\\\nI\nP;D"], "a\nb\nc\nd\n"),
    # hold space
    (["x"], LINES),
    (["G"], "a\nb\n"),
    (["-n", "H;${x;s/\\n/,/g;p}"], LINES),
    (["-n", "h;s/o/0/;G;p"], "foo\n"),
    (["g"], "a\n"),
    # last line without a line feed
    (["p"], "a"),
    (["p"], "a\nb"),
    (["-n", "p"], "a\nb"),
    (["="], "a"),
    (["$!d"], "a\nb"),
    (["s/b/B/w /dev/stdout"], "a\nb\n"),
    # comments and #n
    (["#n\np"], "a\nb\n"),
    (["p\n#n"], "a\n"),
    (["s/a/b/ # comment"], "a\n"),
    (["p;# x\np"], "a\n"),
    # several -e and files
    (["-e", "s/a/A/", "-e", "s/b/B/"], "ab\n"),
    (["-n", "-e", "p", "-e", "p"], "a\n"),
    (["-n", "-n", "p"], "a\n"),
    # empty input, empty lines
    (["p"], ""),
    (["s/^$/E/"], "\n\n"),
]

POSIX_ROWS = [
    (["N"], LINES),
    (["$!N;N"], LINES),
    (["n;n;s/./X/"], LINES),
    (["-n", "N;N;p"], LINES),
    (["a X\nN"], "a\nb\nc\n"),
]


def gnu(args, inp, posix=False, cwd=None):
    env = dict(os.environ, LC_ALL="C")
    if posix:
        env["POSIXLY_CORRECT"] = "1"
    return subprocess.run([GNU_SED] + args, input=inp.encode(), capture_output=True,
                          timeout=30, env=env, cwd=cwd)


def ours(args, inp, cwd=None):
    return applet("sed", *args, input=inp, cwd=cwd)


def check(args, inp, posix=False):
    want = gnu(args, inp, posix)
    got = ours(args, inp)
    assert (got.stdout, got.returncode) == (want.stdout, want.returncode), got.stderr


@pytest.mark.parametrize("args,inp", ROWS, ids=[repr(r[0]) for r in ROWS])
def test_like_gnu(args, inp):
    check(args, inp)


@pytest.mark.parametrize("args,inp", POSIX_ROWS, ids=[repr(r[0]) for r in POSIX_ROWS])
def test_like_gnu_posix(args, inp):
    check(args, inp, posix=True)


def test_w_files_like_gnu(tmp_path):
    script = "s/o/0/gw changed\n/t/w tees\n$w tees"
    for who, d in (("gnu", tmp_path / "g"), ("ours", tmp_path / "o")):
        d.mkdir()
        r = (gnu if who == "gnu" else ours)(["-n", script], LINES, cwd=d)
        assert r.returncode == 0, r.stderr
    for name in ("changed", "tees"):
        assert (tmp_path / "o" / name).read_bytes() == (tmp_path / "g" / name).read_bytes()


def test_in_place_like_gnu(tmp_path):
    for d in ("g", "o"):
        (tmp_path / d).mkdir()
        f = tmp_path / d / "f"
        f.write_text(LINES)
        f.chmod(0o640)
        r = (gnu if d == "g" else ours)(["-i", "s/o/0/;3q", "f"], "", cwd=tmp_path / d)
        assert r.returncode == 0, r.stderr
    assert (tmp_path / "o/f").read_bytes() == (tmp_path / "g/f").read_bytes()
    assert (tmp_path / "o/f").stat().st_mode & 0o7777 == 0o640
    assert sorted(os.listdir(tmp_path / "o")) == ["f"]


def random_script(rng):
    def addr():
        k = rng.randrange(4)
        if k == 0:
            return str(rng.randint(1, 8))
        if k == 1:
            return "$"
        return "/" + rng.choice(["a", "b", "^a", "c$", "[ab]c", "a*b", "x"]) + "/"

    # d comes last: GNU starts a numeric range on a later line when the
    # first line of the range never reached the command; this sed does not.
    cmds = []
    n = rng.randint(1, 4)
    for i in range(n):
        a = ""
        if rng.random() < 0.6:
            a = addr()
            if rng.random() < 0.4:
                a += "," + addr()
            if rng.random() < 0.3:
                a += "!"
        c = rng.choice(["d", "p", "s", "s", "s"] if i == n - 1 else ["p", "s"])
        if c == "s":
            pat = rng.choice(["a", "b*", "^a", "[bc]", "a\\(b\\)", "c$", "."])
            rep = rng.choice(["X", "&&", "", "<\\0>", "-"])
            c = "s/%s/%s/%s" % (pat, rep, rng.choice(["", "g", "2", "p", "3"]))
        cmds.append(a + c)
    return ";".join(cmds)


def test_random_scripts_like_gnu():
    rng = random.Random(5)
    for _ in range(300):
        script = random_script(rng)
        lines = ["".join(rng.choice("abcx") for _ in range(rng.randint(0, 6)))
                 for _ in range(rng.randint(1, 9))]
        inp = "\n".join(lines) + rng.choice(["\n", ""])
        args = (["-n"] if rng.random() < 0.3 else []) + [script]
        want = gnu(args, inp)
        got = ours(args, inp)
        assert (got.stdout, got.returncode) == (want.stdout, want.returncode), (script, inp)


# A range with a line number as its first address that ended on a line does
# not open again on that line when a branch or D runs the script once more
# (without the rule these never end).
RESTART_ROWS = [
    (["-e", ":a", "-e", "1,1ba"], "a\n"),
    (["2,$!d;G;D"], "a\n\n"),
    (["-e", ":x", "-e", "2,2{s/^/-/;bx", "-e", "}"], "a\nb\n"),
    (["-e", ":x", "-e", "2,/b/{s/^/-/;bx", "-e", "}"], "a\nb\n"),
    (["$!N;1,2{P;D}"], "a\nb\n"),
    (["1,/y/{$s/y/y\ny/;D}"], "x\ny\n"),
]


@pytest.mark.parametrize("args,inp", RESTART_ROWS, ids=[repr(r[0]) for r in RESTART_ROWS])
def test_ended_range_stays_shut_on_its_line(args, inp):
    want = gnu(args, inp)
    got = applet("sed", *args, input=inp, timeout=5)
    assert (got.stdout, got.returncode) == (want.stdout, want.returncode), got.stderr


def test_in_place_ranges_start_again_in_each_file(tmp_path):
    for n in ("f1", "f2"):
        (tmp_path / n).write_text("a\nb\n")
    r = ours(["-i", "1,1d", "f1", "f2"], "", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert [(tmp_path / n).read_text() for n in ("f1", "f2")] == ["b\n", "b\n"]
