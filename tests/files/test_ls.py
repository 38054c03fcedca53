"""ls: option folding, order, fields, columns and errors; GNU ls and stat as
the reference for order, fields and mode letters."""
import os
import pty
import select
import stat
import subprocess
import termios

import pytest

from fsupport import C_ENV, gnu, obcmd, ours, tree
from obharness import DEFAULT_TIMEOUT


def ls(*args, cwd):
    r = ours("ls", *args, cwd=cwd)
    return r.returncode, r.stdout, r.stderr


def ls_on_tty(*args, cwd):
    """ls with a terminal as standard output; the text as written."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST  # no \r added to line feeds
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    p = subprocess.Popen(obcmd("ls", *args), cwd=cwd, stdout=slave, stderr=subprocess.PIPE,
                         env=C_ENV)
    os.close(slave)
    out = b""
    while True:
        r, _, _ = select.select([master], [], [], DEFAULT_TIMEOUT)
        if not r:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    p.wait(timeout=DEFAULT_TIMEOUT)
    os.close(master)
    return p.returncode, out


def make(root, *names):
    for n in names:
        open(os.path.join(root, n), "w").close()


def test_order_is_reverse_of_directory_order(tree):
    d = os.path.join(tree, "d")
    os.mkdir(d)
    make(d, *[f"f{i}" for i in range(40)], ".hidden", "with blank", "nl\nname", "\xe9\xff")
    for ours_opt, gnu_opt in (("-1", "-1U"), ("-1a", "-1aU"), ("-1A", "-1AU")):
        g = gnu("ls", gnu_opt, "--quoting-style=literal", "--show-control-chars", "d", cwd=tree)
        want = b"".join(reversed(g.stdout.splitlines(keepends=True)))
        # the name with a line feed takes two lines in both: compare as whole text
        got = ls(ours_opt, "d", cwd=tree)
        assert got[0] == 0
        assert sorted(got[1].split(b"\n")) == sorted(want.split(b"\n"))
        assert got[1].replace(b"nl\nname", b"@") == \
            b"".join(reversed((g.stdout.replace(b"nl\nname", b"@")).splitlines(True)))


def test_long_fields_equal_stat(tree):
    d = os.path.join(tree, "d")
    os.mkdir(d)
    with open(f"{d}/file", "w") as f:
        f.write("x" * 5000)
    os.mkdir(f"{d}/sub")
    os.symlink("file", f"{d}/link")
    os.mkfifo(f"{d}/fifo")
    os.chmod(f"{d}/file", 0o4751)
    os.link(f"{d}/file", f"{d}/hard")
    rc, out, err = ls("-lins", "d", cwd=tree)
    assert (rc, err) == (0, b"")
    lines = out.decode().splitlines()
    assert len(lines) == 5
    for line in lines:
        f = line.split()
        name = f[7]
        s = subprocess.run(["stat", "-c", "%i %b %A %h %u %g %s", f"d/{name}"], cwd=tree,
                           capture_output=True, text=True, env=C_ENV,
                           timeout=DEFAULT_TIMEOUT).stdout.split()
        s[1] = str(int(s[1]) // 2)
        assert f[:7] == s, line
        if name == "link":
            assert line.endswith(" link -> file")
    # the exact layout of one line
    st = os.lstat(f"{d}/file")
    want = "%7d %4d %-10s %4d %-8d %-8d%9d %s" % (st.st_ino, st.st_blocks // 2, "-rwsr-x--x", 2,
                                                   0, 0, 5000, "file")
    assert want in lines


def test_device_numbers(tree):
    rc, out, _ = ls("-l", "/dev/null", cwd=tree)
    # mode, links, the two ids, then "major, minor" in place of the size
    assert out == b"crw-rw-rw- " + b"   1 " + b"0        0       " + b"   1,   3 " + b"/dev/null\n"


def test_mode_letters_equal_gnu_for_every_mode(tree):
    d = os.path.join(tree, "m")
    os.mkdir(d)
    for m in range(0o10000):
        p = f"{d}/{m:04o}"
        open(p, "w").close()
        os.chmod(p, m)
    for m in (0o1777, 0o2750, 0o0000, 0o4711):
        os.mkdir(f"{d}/d{m:04o}")
        os.chmod(f"{d}/d{m:04o}", m)
    os.mkfifo(f"{d}/fifo", 0o640)
    os.symlink("x", f"{d}/link")
    os.mknod(f"{d}/blk", 0o660 | stat.S_IFBLK, os.makedev(8, 1))
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.bind(f"{d}/sock")
    s.close()
    rc, out, _ = ls("-l", "m", cwd=tree)
    assert rc == 0
    ours_modes = {l.split()[-1] if b" -> " not in l else l.split()[-3]: l.split()[0]
                  for l in out.splitlines()}
    g = subprocess.run("stat -c '%n %A' *", shell=True, cwd=d, capture_output=True,
                       env=C_ENV, timeout=DEFAULT_TIMEOUT).stdout
    gnu_modes = dict(l.split() for l in g.splitlines())
    assert {k.decode(): v for k, v in ours_modes.items()} == \
        {k.decode(): v for k, v in gnu_modes.items()}


def test_several_operands(tree):
    for d in ("d1", "d2", "empty"):
        os.mkdir(os.path.join(tree, d))
    make(tree, "f", "g", "d1/x", "d2/y")
    rc, out, err = ls("-1", "f", "d1", "missing", "empty", "d2", "g", cwd=tree)
    assert rc == 1
    assert err == b"ls: missing: No such file or directory\n"
    assert out == b"g\nf\n\nd2:\ny\n\nempty:\n\nd1:\nx\n"
    # only directories: no blank line before the first header
    assert ls("-1", "d1", "d2", cwd=tree)[1] == b"d2:\ny\n\nd1:\nx\n"
    assert ls("-1", "d1", cwd=tree)[1] == b"x\n"
    assert ls("-1d", "d1", "d2", "f", cwd=tree)[1] == b"f\nd2\nd1\n"


def test_option_folding(tree):
    os.mkdir(f"{tree}/d")
    make(f"{tree}/d", ".x")
    os.symlink("d", f"{tree}/ld")
    os.symlink("none", f"{tree}/dangling")
    st = os.stat(f"{tree}/d")
    assert sorted(ls("-a1", "d", cwd=tree)[1].split()) == [b".", b"..", b".x"]
    assert ls("-A1", "d", cwd=tree)[1] == b".x\n"
    assert ls("-ax1", "d", cwd=tree)[1] == b""          # -x cancels -a
    assert ls("-xA1", "d", cwd=tree)[1] == b".x\n"      # -A comes after -x
    # -1 beats -l in either order: mode, links and size, no ids
    one = b"drwxr-xr-x " + b"   2 " + b"       60 " + b"d\n"
    assert ls("-l1", "-d", "d", cwd=tree)[1] == one
    assert ls("-1", "-l", "-d", "d", cwd=tree)[1] == one
    assert ls("-ln", "-d", "d", cwd=tree)[1] == \
        b"drwxr-xr-x " + b"   2 " + b"0        0       " + b"       60 " + b"d\n"
    assert ls("-gk1", "d", cwd=tree)[1] == b""
    # a link operand is shown as a link in a pipe, followed with -L
    assert ls("-1", "ld", cwd=tree)[1] == b"ld\n"
    assert ls("-1L", "ld", cwd=tree)[1] == b""  # the (hidden-only) directory
    rc, out, err = ls("-1L", "dangling", cwd=tree)
    assert (rc, out, err) == (1, b"", b"ls: dangling: No such file or directory\n")
    assert ls("-1s", "-d", "d", cwd=tree)[1] == b"   0 d\n"
    assert ls("-1i", "-d", "d", cwd=tree)[1] == b"%7d d\n" % st.st_ino


def test_columns_on_a_terminal(tree):
    long = [f"{c * 45}" for c in "abc"]
    eight = [f"name{i:04d}" for i in range(8)]
    five = [f"{c * 30}" for c in "vwxyz"]
    make(tree, *long, *eight, *five, "a", "bb", "ccc")
    # operands are printed in reverse: give them reversed to read in order
    cases = [
        (list(reversed(long)), [], "".join(n + "\n" for n in long)),
        (list(reversed(eight)), [], "".join(n + "  " for n in eight[:-1]) + eight[-1] + "\n"),
        (list(reversed(five)), [],
         f"{five[0]}  {five[3]}\n{five[1]}  {five[4]}\n{five[2]}\n"),
        (list(reversed(five)), ["-x"],
         f"{five[0]}  {five[1]}\n{five[2]}  {five[3]}\n{five[4]}\n"),
        (["ccc", "bb", "a"], [], "a    bb   ccc\n"),
        (["ccc", "bb", "a"], ["-C"], "a    bb   ccc\n"),
    ]
    for names, opts, want in cases:
        rc, out = ls_on_tty(*opts, *names, cwd=tree)
        assert (rc, out.decode()) == (0, want), (names, opts)
    # -i widens each column by 8, -s by 5
    ino = {n: os.stat(os.path.join(tree, n)).st_ino for n in ("a", "bb", "ccc")}
    rc, out = ls_on_tty("-i", "ccc", "bb", "a", cwd=tree)
    assert out.decode() == "%7d a%s%7d bb%s%7d ccc\n" % (ino["a"], " " * 4, ino["bb"], " " * 3,
                                                           ino["ccc"])
    rc, out = ls_on_tty("-s", "ccc", "bb", "a", cwd=tree)
    assert out.decode() == "   0 a" + " " * 4 + "   0 bb" + " " * 3 + "   0 ccc\n"


def test_control_characters_only_masked_on_a_terminal(tree):
    make(tree, "a\x1b[31mb\x7f")
    assert ls_on_tty("a\x1b[31mb\x7f", cwd=tree)[1] == b"a?[31mb?\n"
    assert ls("a\x1b[31mb\x7f", cwd=tree)[1] == b"a\x1b[31mb\x7f\n"


def test_unreadable_directory_as_nobody(tree):
    os.mkdir(f"{tree}/closed", 0o700)
    r = ours("ls", "closed", cwd=tree, user="nobody")
    assert (r.returncode, r.stderr) == (1, b"ls: can't open 'closed': Permission denied\n")


def test_directory_that_cannot_be_searched_as_nobody(tree):
    os.mkdir(f"{tree}/rd")
    make(f"{tree}/rd", "x")
    os.chmod(f"{tree}/rd", 0o444)
    r = ours("ls", "-1", "rd", cwd=tree, user="nobody")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"ls: rd/x: Permission denied\n")
