"""test, [ and [[: exit statuses against bash --posix's test builtin and
coreutils' test on a table of argument vectors; the error texts and the
cases where this test deliberately differs are checked on their own."""
import os
import shutil
import socket
import subprocess
import tempfile

import pytest

from obharness import applet, cmdline

BASH = "/usr/bin/bash"
COREUTILS_TEST = "/usr/bin/test"


@pytest.fixture(scope="module")
def tree():
    # Readable by the unprivileged user of the permission rows.
    d = tempfile.mkdtemp(prefix="obtest-")
    os.chmod(d, 0o755)
    p = lambda n: os.path.join(d, n)
    with open(p("f"), "w") as f:
        f.write("data\n")
    os.chmod(p("f"), 0o644)
    open(p("empty"), "w").close()
    os.mkdir(p("d"))
    os.mkdir(p("sticky"))
    os.chmod(p("sticky"), 0o1777)
    os.symlink("f", p("l"))
    os.symlink("nowhere", p("dangling"))
    os.mkfifo(p("fifo"))
    s = socket.socket(socket.AF_UNIX)
    s.bind(p("sock"))
    s.close()
    for name, mode in (("x", 0o755), ("suid", 0o4755), ("sgid", 0o2755), ("none", 0o000),
                       ("ownr", 0o400), ("grpw", 0o020), ("othx", 0o001)):
        with open(p(name), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(p(name), mode)
    os.utime(p("empty"), (1000000000, 1000000000))
    os.link(p("f"), p("hard"))
    for n in ("ownr", "grpw", "othx"):
        os.chown(p(n), 1000, 1000 if n == "grpw" else 2000)
    os.chown(p("othx"), 3000, 3000)
    yield d
    shutil.rmtree(d)


ROWS = [
    [], [""], ["x"], ["-n"], ["-a"], ["!"], ["!", ""],
    ["-n", ""], ["-n", "x"], ["-z", ""], ["-z", "x"], ["!", "-z", "x"],
    ["a", "=", "a"], ["a", "==", "b"], ["a", "!=", "b"], ["=", "=", "="], ["!", "=", "x"], ["!", "a", "=", "a"],
    ["1", "-eq", "01"], [" 1 ", "-eq", "1"], ["-1", "-lt", "0"], ["+3", "-ge", "3"],
    ["2", "-gt", "10"], ["2", "-le", "2"], ["2", "-ne", "2"],
    ["9223372036854775807", "-gt", "-9223372036854775808"],
    ["1", "-eq", "a"], ["1", "-eq", ""], ["1", "-eq", "1x"],
    ["a", "=", "a", "-a", "b", "=", "c"], ["a", "=", "a", "-o", "b", "=", "c"],
    ["x", "-a", ""], ["", "-o", "x"], ["!", "x", "-a", "x"],
    ["(", "a", "=", "b", ")"], ["(", "a", "=", "b"], ["(", "x", ")", "-a", "(", "", ")"],
    ["a", "b"], ["a", "b", "c", "d"], ["-f"], ["-f", "f", "g"],
    ["-e", "f"], ["-e", "missing"], ["!", "-e", "missing"],
    ["-f", "f"], ["-f", "d"], ["-d", "d"], ["-d", "f"], ["-c", "/dev/null"],
    ["-b", "/dev/null"], ["-p", "fifo"], ["-S", "sock"], ["-h", "l"], ["-L", "l"],
    ["-L", "f"], ["-h", "dangling"], ["-e", "dangling"], ["-f", "l"],
    ["-u", "suid"], ["-u", "x"], ["-g", "sgid"], ["-k", "sticky"], ["-k", "d"],
    ["-s", "f"], ["-s", "empty"], ["-s", "missing"], ["-O", "f"], ["-G", "f"],
    ["-r", "none"], ["-w", "none"], ["-x", "x"], ["-x", "f"], ["-x", "none"],
    ["f", "-nt", "empty"], ["empty", "-nt", "f"], ["empty", "-ot", "f"],
    ["f", "-ef", "hard"], ["f", "-ef", "l"], ["f", "-ef", "empty"], ["f", "-ef", "missing"],
    ["-t", "99"],
]
# Not in POSIX, so only bash has them.
BASH_ONLY_ROWS = [["a", "<", "b"], ["b", "<", "a"], ["b", ">", "a"], ["a", ">", "a"],
                  ["B", "<", "a"]]

# Permission rows, run as uid 1000 (gid 1000, no other groups): ownr is 0400
# owned by 1000, grpw 0020 group 1000, othx 0001 owned by 3000:3000.
USER_ROWS = [
    ["-r", "ownr"], ["-w", "ownr"], ["-x", "ownr"], ["-w", "grpw"], ["-r", "grpw"],
    ["-x", "othx"], ["-r", "othx"], ["-r", "f"], ["-w", "f"], ["-O", "ownr"], ["-G", "grpw"],
    ["-O", "f"],
]

USER = ["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"]


def peer_status(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=30).returncode


def statuses(args, cwd, prefix=()):
    bash = peer_status(list(prefix) + [BASH, "--posix", "-c", 'test "$@"', "_"] + args, cwd)
    core = peer_status(list(prefix) + [COREUTILS_TEST] + args, cwd)
    ours = peer_status(list(prefix) + cmdline("omnibin", args, argv0="test"), cwd)
    return bash, core, ours


@pytest.mark.parametrize("args", ROWS, ids=[" ".join(r) or "-" for r in ROWS])
def test_status_like_peers(tree, args):
    bash, core, ours = statuses(args, tree)
    assert bash == core, "the row must be one both peers agree on"
    assert ours == bash


@pytest.mark.parametrize("args", BASH_ONLY_ROWS, ids=[" ".join(r) for r in BASH_ONLY_ROWS])
def test_string_order_like_bash(tree, args):
    bash, _, ours = statuses(args, tree)
    assert ours == bash


@pytest.mark.native_only
@pytest.mark.parametrize("args", USER_ROWS, ids=[" ".join(r) for r in USER_ROWS])
def test_permissions_as_user(tree, args):
    bash, core, ours = statuses(args, tree, prefix=USER)
    assert bash == core
    assert ours == bash


def run(args, name="test", cwd=None):
    r = applet(name, *args, cwd=cwd)
    return r.returncode, r.stderr.decode()


@pytest.mark.parametrize("name,args,status,err", [
    ("test", ["1", "-eq", "a"], 2, "test: a: bad number\n"),
    ("test", ["99999999999999999999", "-gt", "0"], 2, "test: 99999999999999999999: out of range\n"),
    ("test", ["(", "a", "=", "b"], 2, "test: closing paren expected\n"),
    ("test", ["a", "b", "c", "d"], 2, "test: b: unknown operand\n"),
    ("test", ["-t", "x"], 2, "test: x: bad number\n"),
    ("test", ["x", "-a"], 2, "test: argument expected\n"),
    ("test", ["x", "-a", "-n"], 2, "test: -n: argument expected\n"),
    ("[", ["-n", "x"], 2, "[: missing ]\n"),
    ("[", [], 2, "[: missing ]\n"),
    ("[", ["-n", "x", "]"], 0, ""),
    ("[", ["]"], 1, ""),
    ("[", ["-n", "x", "]]"], 2, "[: missing ]\n"),
    ("[[", ["-n", "x", "]"], 2, "[[: missing ]]\n"),
    ("[[", ["a", "=", "a", "]]"], 0, ""),
    ("[[", ["a", "<", "b", "]]"], 0, ""),
    ("test", [], 1, ""),
    ("test", [""], 1, ""),
    ("test", ["9223372036854775807", "-eq", "9223372036854775807"], 0, ""),
    ("test", ["-9223372036854775808", "-lt", "9223372036854775807"], 0, ""),
])
def test_texts_and_statuses(name, args, status, err):
    assert run(args, name) == (status, err)


@pytest.mark.parametrize("args,status", [
    (["-x", "d"], 1),              # a directory without execute bits, even for root
    (["-x", "f"], 1),
    (["-r", "none"], 0),           # the superuser reads anything
    (["-w", "none"], 0),
    (["-x", "othx"], 0),           # one execute bit is enough
    (["f", "-nt", "missing"], 1),  # false when either file is missing
    (["missing", "-ot", "f"], 1),
])
def test_kept_rules(tree, args, status):
    if os.geteuid() != 0:
        pytest.skip("the superuser rules need root")
    os.chmod(os.path.join(tree, "d"), 0o644)
    try:
        assert run(args, cwd=tree)[0] == status
    finally:
        os.chmod(os.path.join(tree, "d"), 0o755)


def test_t_on_a_pipe_is_false():
    r = applet("test", "-t", "0", input="")
    assert r.returncode == 1


def test_long_chains_do_not_nest():
    # Deep nesting would overflow the stack; these are evaluated with
    # explicit stacks.
    assert applet("test", *(["x"] + ["-a", "x"] * 40000 + ["-o", ""])).returncode == 0
    assert applet("test", *(["!"] * 80001 + ["x"])).returncode == 1
    assert applet("test", *(["!", "("] * 40001 + ["", "-o", "x"] + [")"] * 40001)).returncode == 1
