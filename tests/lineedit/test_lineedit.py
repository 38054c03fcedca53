"""The line editor on a real pseudo-terminal: `obtest lineedit` loops on
read_line_input and prints "N [line]" for each result.  Its output goes
through pyte, a terminal emulator, so that tests see the screen and the
cursor as a terminal shows them; keys are the bytes a terminal sends."""
import os
import re
import shutil
import subprocess
import time

import pexpect
import pyte
import pytest

from obharness import cmdline

UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
HOME, END, DELETE = "\x1b[H", "\x1b[F", "\x1b[3~"
ENTER, TAB, CTRL_C, CTRL_D, CTRL_W, DEL = "\r", "\t", "\x03", "\x04", "\x17", "\x7f"
RESULT = re.compile(rb"(-?\d+) \[(.*?)\]( eof)?( cooked| raw)\r\n")


def unescape(shown):
    """The driver's line text back to the line."""
    return re.sub(rb"\\(x[0-9a-f]{2}|n|t|\\)", lambda m: {
        b"n": b"\n", b"t": b"\t", b"\\": b"\\"}.get(m.group(1)) or bytes([int(m.group(1)[1:], 16)]),
        shown).decode("latin-1")


class Term:
    def __init__(self, cwd, prompt="$ ", cols=80, rows=12, path=None, flags=None, size=None):
        args = ["lineedit", prompt]
        if flags is not None or size is not None:
            args.append(str(flags if flags is not None else 0x25))
        if size is not None:
            args.append(str(size))
        cmd = cmdline("obtest", args)
        cmd[0] = shutil.which(cmd[0]) or cmd[0]  # the emulator, found before PATH changes
        env = dict(os.environ, TERM="xterm", PATH=path if path is not None else "/usr/bin:/bin")
        self.p = pexpect.spawn(cmd[0], cmd[1:], cwd=cwd, env=env, dimensions=(rows, cols),
                               timeout=10)
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = b""
        self.seen = 0

    def pump(self, until=None, timeout=10):
        """Feeds output to the screen until the bytes match UNTIL (a regex
        searched after what earlier waits consumed), or briefly without one."""
        end = time.monotonic() + timeout
        while True:
            if until is not None:
                m = until.search(self.raw, self.seen)
                if m:
                    self.seen = m.end()
                    return m
            try:
                chunk = self.p.read_nonblocking(4096, timeout=0.2 if until else 0.05)
                self.raw += chunk
                self.stream.feed(chunk)
            except pexpect.TIMEOUT:
                if until is None:
                    return None
            except pexpect.EOF:
                if until is None:
                    return None
                raise AssertionError("ended before %r: %r" % (until.pattern, self.raw[-300:]))
            if time.monotonic() > end:
                raise AssertionError("no %r in %r" % (until and until.pattern, self.raw[-300:]))

    def keys(self, text):
        # the editor turns echo off while it reads: keys typed before that
        # would be echoed by the terminal itself
        assert self.p.waitnoecho(timeout=10)
        for part in text if isinstance(text, list) else [text]:
            self.p.send(part.encode("latin-1"))
            self.pump()

    def result(self):
        """The next result: (N, the line, at end of input)."""
        m = self.pump(RESULT)
        assert m.group(4) == b" cooked", "terminal left in raw mode"
        return int(m.group(1)), unescape(m.group(2)), bool(m.group(3))

    def cursor(self):
        return self.screen.cursor.x, self.screen.cursor.y

    def line(self, y):
        return self.screen.display[y].rstrip()

    def close(self):
        self.p.close(force=True)


@pytest.fixture
def term(tmp_path):
    made = []

    def start(**kw):
        t = Term(str(tmp_path), **kw)
        made.append(t)
        t.p.waitnoecho(timeout=10)
        t.pump()
        return t

    yield start
    for t in made:
        t.close()


# keys -> the line returned (Enter added at the end)
EDITS = [
    (["a", "b", LEFT, "X"], "aXb"),
    (["abc", LEFT, LEFT, CTRL_D], "ac"),
    (["abc", CTRL_D], "abc"),
    (["abc", DEL, "\b"], "a"),
    (["abc", HOME, DELETE], "bc"),
    (["abc", HOME, "\x1b[1~", "X", "\x1b[4~", "Y"], "XabcY"),
    (["abc", "\x1bOH", "<", "\x1bOF", ">"], "<abc>"),
    (["abc", "\x1b[7~", "1", "\x1b[8~", "2"], "1abc2"),
    (["ab", RIGHT, RIGHT, LEFT, LEFT, LEFT, LEFT, "-"], "-ab"),
    (["one two  ", CTRL_W], "one "),
    (["one two", LEFT, LEFT, CTRL_W, "X"], "one Xwo"),
    (["a\x01\x02b\x9b"], "ab"),
    (["a", "\x1b[Z", "b"], "ab"),  # unknown sequence: bell, nothing else
]


@pytest.mark.parametrize("keys,want", EDITS, ids=[repr(k) for k, _ in EDITS])
def test_editing_keys(term, keys, want):
    t = term()
    t.keys(keys + [ENTER])
    assert t.result() == (len(want) + 1, want + "\n", False)


def test_typing_shows_the_line_and_moves_the_cursor(term):
    t = term()
    t.keys(["a", "b", LEFT, "X"])
    assert t.line(0) == "$ aXb" and t.cursor() == (4, 0)
    t.keys(ENTER)
    assert t.result() == (4, "aXb\n", False)
    assert t.line(0) == "$ aXb"  # the line stays, the result goes below
    # moves of more than nine columns: one escape sequence, a two-digit count
    t = term()
    t.keys(["abcdefghijkl", HOME])
    assert t.cursor() == (2, 0)
    t.keys("X")
    assert t.line(0) == "$ Xabcdefghijkl" and t.cursor() == (3, 0)


def test_interrupt_end_of_input_and_line_limit(term):
    t = term()
    t.keys(["abc", CTRL_C])
    assert t.result() == (0, "", False)
    t.keys(CTRL_D)
    assert t.result() == (-1, "", True)
    t.p.expect(pexpect.EOF)
    # a buffer of 8 bytes takes 6 characters; more are ignored
    t = term(size=8)
    t.keys(["abcdefgh", ENTER])
    assert t.result() == (7, "abcdef\n", False)


def test_history_browsing(term):
    t = term()
    for line in ("one", "two", ""):
        t.keys([line, ENTER])
        t.result()
    t.keys(UP)
    assert t.line(t.cursor()[1]) == "$ two"  # the empty line was not saved
    t.keys(UP)
    assert t.line(t.cursor()[1]) == "$ one"
    bells = t.raw.count(b"\x07")
    t.keys(UP)  # at the oldest: the bell
    assert t.raw.count(b"\x07") == bells + 1
    # an edited recalled line changes its slot; the fresh line comes back empty
    t.keys(["!", DOWN, DOWN])
    assert t.line(t.cursor()[1]) == "$"
    t.keys(DOWN)  # past the newest: the bell
    assert t.raw.count(b"\x07") == bells + 2
    t.keys([UP, UP, ENTER])
    assert t.result() == (5, "one!\n", False)
    t.keys([UP, "\x10", "\x0e", ENTER])  # Ctrl-P, Ctrl-N
    assert t.result() == (5, "one!\n", False)
    t.keys(CTRL_D)
    t.result()
    t.pump(re.compile(rb"history 3: one!\r\n"))
    assert b"history 0: one!\r\nhistory 1: two\r\nhistory 2: one!\r\n" in t.raw


def test_history_keeps_fifteen_lines(term):
    t = term()
    for i in range(16):
        t.keys(["l%d" % i, ENTER])
        t.result()
    t.keys([UP] * 15 + [ENTER])
    assert t.result() == (3, "l1\n", False)
    t.keys(CTRL_D)
    t.result()
    t.pump(re.compile(rb"history 14: l1\r\n"))
    assert b"history 0: l2\r\n" in t.raw


@pytest.fixture
def tree(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("cat", "cal", "catx"):
        f = bin_dir / name
        f.write_text("")
        f.chmod(0o755)
    (tmp_path / "a b").write_text("")
    (tmp_path / "usr").mkdir()
    (tmp_path / "usr" / "lib").mkdir()
    (tmp_path / "usrfile").write_text("")
    (tmp_path / ".hidden").write_text("")
    return tmp_path


# (keys before Enter) -> the line
COMPLETIONS = [
    (["cal", TAB], "cal "),
    (["ca", TAB], "ca"),
    (["ls a", TAB], "ls a\\ b "),
    (["cd us", TAB], "cd usr/"),  # directories only: usrfile is not one
    (["ls us", TAB], "ls usr"),  # usr/ and usrfile: their common start
    (["ls usr/l", TAB], "ls usr/lib/"),
    (["cat <a", TAB], "cat <a\\ b "),
    (["echo x; ca", TAB, "l"], "echo x; cal"),  # still ambiguous: cal, cat, catx
    (["echo x && cal", TAB], "echo x && cal "),
    (["echo `ls` ca", TAB], "echo `ls` ca"),
    (["ls 'a", TAB], "ls 'a\\ b "),
    (["ls zz", LEFT, LEFT, "a", TAB], "ls a\\ b zz"),
    (["\x1b", TAB], "ca"),  # ESC Tab on an empty line: every command, their common start
]


@pytest.mark.parametrize("keys,want", COMPLETIONS, ids=[repr(k) for k, _ in COMPLETIONS])
def test_completion(term, tree, keys, want):
    t = term(path=str(tree / "bin"))
    t.keys(keys + [ENTER])
    assert t.result() == (len(want) + 1, want + "\n", False)


def test_double_tab_lists_in_columns(term, tree):
    t = term(path=str(tree / "bin"), cols=40)
    t.keys(["ca", TAB])
    assert t.raw.endswith(b"\x07") or b"\x07" in t.raw
    t.keys(TAB)
    # width 6 (catx + 2), 40 / 6 columns, one row; then the prompt again
    assert t.line(1) == "cal   cat   catx"
    assert t.line(2) == "$ ca" and t.cursor() == (4, 2)
    t.keys(["l", TAB, ENTER])
    assert t.result() == (5, "cal \n", False)


def test_completion_off_without_its_flag(term, tree):
    t = term(path=str(tree / "bin"), flags=0x1)
    t.keys(["cal", TAB, ENTER])
    assert t.result() == (4, "cal\n", False)


def test_long_line_wraps_and_home_goes_back(term):
    t = term(cols=40)
    t.keys("x" * 50)
    assert t.cursor() == (12, 1) and t.line(0) == "$ " + "x" * 38
    t.keys(HOME)
    assert t.cursor() == (2, 0)
    t.keys(["<", END, ">"])
    assert t.line(0) == "$ <" + "x" * 37 and t.line(1) == "x" * 13 + ">"
    t.keys(ENTER)
    assert t.result() == (53, "<" + "x" * 50 + ">\n", False)


def test_typing_at_the_end_writes_little(term):
    # each character once, plus a character and a backspace at each wrap
    t = term(cols=80)
    before = len(t.raw)
    t.keys(["q" * 100] * 10)
    written = len(t.raw) - before
    assert 1000 <= written <= 1000 + 2 * (1002 // 80) + 10, written
    t.keys(ENTER)
    assert t.result() == (1001, "q" * 1000 + "\n", False)


def test_going_back_an_exact_number_of_rows(term):
    # the prompt on row 2; 80 characters on a 40-column screen end at the
    # start of row 4, and Home must go up two rows to column 0
    t = term(prompt="", cols=40)
    t.keys(["a", ENTER])
    t.result()
    t.keys("y" * 80)
    assert t.cursor() == (0, 4)
    t.keys(HOME)
    assert t.cursor() == (0, 2)
    t.keys(["^", ENTER])
    assert t.result() == (82, "^" + "y" * 80 + "\n", False)


def test_window_resize_redraws_the_line(term):
    t = term(cols=40)
    t.keys("z" * 30)
    t.screen.resize(12, 25)
    t.p.setwinsize(12, 25)
    t.pump(re.compile(rb"\x1b\[J"))
    t.pump()
    assert t.line(0) == "$ " + "z" * 23 and t.line(1) == "z" * 7
    assert t.cursor() == (7, 1)
    t.keys(["Y", ENTER])
    assert t.line(1) == "z" * 7 + "Y"
    assert t.result() == (32, "z" * 30 + "Y\n", False)


def test_plain_reading_through_a_pipe():
    cmd = cmdline("obtest", ["lineedit", "$ "])
    r = subprocess.run(cmd, input=b"abc\n\x1b[Ade\tf\n", capture_output=True, timeout=30)
    assert r.returncode == 0
    assert r.stdout == b"$ 4 [abc\\n]\n$ 8 [\\x1b[Ade\\tf\\n]\n$ -1 [] eof\n"


def test_plain_reading_when_echo_is_off(tmp_path):
    cmd = cmdline("obtest", ["lineedit", "$ "])
    p = pexpect.spawn("/bin/sh", ["-c", 'stty -echo; exec "$@"', "sh"] + cmd, timeout=10)
    try:
        p.expect_exact(b"$ ")
        p.send("ab\x1b[Dc\r")
        p.expect(rb"(\d+) \[(.*?)\]( cooked| raw)?\r\n")
        assert p.match.group(1, 2) == (b"7", b"ab\\x1b[Dc\\n")
        assert b"\x1b[" not in p.before
    finally:
        p.close(force=True)
