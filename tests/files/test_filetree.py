"""Tree copy, removal, walks and directory making as the file utilities see
them, against GNU coreutils; prompts on a terminal for an unprivileged user;
links planted in a tree, also in the middle of an operation."""
import os
import stat
import subprocess

import pytest

from fsupport import (C_ENV, gnu, listing, ns_scratch, obcmd, on_tty, ours,
                      run, tmpfs_dir, tree)
from obharness import emu, prog

OB_BIN = os.environ.get("OB_BINARY_DIR", "")


def shim(name):
    path = os.path.join(OB_BIN, "tests", "files", f"lib{name}.so")
    assert os.path.exists(path), path
    return path


def preloaded(lib, args, extra_env):
    """Command and environment that run omnibin ARGS with LIB preloaded into
    the program (not into the emulator)."""
    env = dict(C_ENV, **extra_env)
    if os.environ.get("OB_SANITIZE") in ("1", "ON", "TRUE"):
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0"
    if emu():
        return emu() + ["-E", f"LD_PRELOAD={lib}", prog("omnibin")] + list(args), env
    env["LD_PRELOAD"] = lib
    return [prog("omnibin")] + list(args), env


MAKE_TREE = r"""
set -e
mkdir -p src/a/b "src/sp ace" src/empty
printf x > src/f4755; chmod 4755 src/f4755
printf secret > src/a/f0600; chmod 0600 src/a/f0600
printf nl > $'src/new\nline'; printf hi > $'src/\xe9t\xe9 \x01'
mkfifo src/a/fifo; chmod 0640 src/a/fifo
ln -s nowhere src/dangling; ln -s ../f4755 src/a/rel
head -c 400000 /dev/urandom > src/a/b/big
/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("src/a/sock")'
chmod 2750 src/a/b; chmod 0700 src/empty
printf out > outside; chmod 0604 outside; ln -s "$PWD/outside" src/a/out
if [ "$OWNERS" = 1 ]; then
  mknod src/a/null c 1 3
  chown 1234:5678 src/f4755; chown 7:8 src/a/f0600 src/a/b; chown -h 11:12 src/dangling
  chown 3:4 src/a/fifo; chown 99:99 outside
fi
touch -h -d '2001-02-03 04:05:06.123456789' src/f4755 src/a/f0600 src/a/fifo src/a/b/big \
    "src/sp ace" src/a/b src/a src/empty outside
touch -d '2002-01-01 00:00:00' src
"""


def copy_both(root, owners):
    r = subprocess.run(["bash", "-c", MAKE_TREE], cwd=root, capture_output=True,
                       env=dict(C_ENV, OWNERS="1" if owners else "0"), timeout=60)
    assert r.returncode == 0, r.stderr
    before = os.lstat(os.path.join(root, "outside"))
    g = gnu("cp", "-a", "src", "g", cwd=root)
    o = ours("cp", "-a", "src", "o", cwd=root)
    assert g.returncode == 0, g.stderr
    assert (o.returncode, o.stderr) == (0, b"")
    after = os.lstat(os.path.join(root, "outside"))
    assert (after.st_mode, after.st_uid, after.st_mtime_ns) == \
        (before.st_mode, before.st_uid, before.st_mtime_ns)
    assert listing(os.path.join(root, "o")) == listing(os.path.join(root, "g"))


def test_tree_copy_equals_gnu_cp_a(tree):
    """Modes (set-id, sticky), fifo, socket, links (dangling, relative, to
    outside), odd names, a large file, old times: as GNU cp -a makes them."""
    copy_both(tree, owners=False)


def test_tree_copy_with_owners_and_devices_equals_gnu():
    """The same as root in a private mount namespace, with owners and a
    device node."""
    script = (f"set -e; mount -t tmpfs t $W; cd $W; "
              f"/usr/bin/python3 -c 'import sys; sys.path[:0] = sys.argv[1:3]; "
              f"import test_filetree as t; t.copy_both(\".\", True)' "
              f"{os.path.dirname(os.path.abspath(__file__))} "
              f"{os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'lib')}")
    r = ns_scratch(script, timeout=120)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def test_copy_into_own_subtree(tree):
    os.makedirs(f"{tree}/d/e")
    open(f"{tree}/d/e/f", "w").close()
    r = ours("cp", "-r", "d", "d/e/copy", cwd=tree)
    assert r.returncode == 1
    assert r.stderr == b"cp: recursion detected, omitting directory 'd/e/copy'\n"
    assert os.path.exists(f"{tree}/d/e/copy/e/f")
    assert not os.path.exists(f"{tree}/d/e/copy/e/copy")


def test_messages_equal_gnu_where_words_coincide(tree):
    open(f"{tree}/f", "w").close()
    for args in (("cp", "f", "f"), ("rm", "/nonexist"), ("cp", "/nonexist", "x")):
        g = gnu(*args, cwd=tree)
        o = ours(*args, cwd=tree)
        assert (o.returncode, o.stderr) == (g.returncode, g.stderr), args
    # the root is refused as GNU refuses it, in one line
    for args in (["-r", "/"], ["-rf", "//"]):
        r = ours("rm", *args, cwd=tree)
        assert (r.returncode, r.stderr) == (1, b"rm: it is dangerous to operate recursively on '/'\n")


# (answer typed, rm options, file made, its mode, prompt expected, gone after)
PROMPTS = [
    ("n\n", [], "ro", 0o444, b"rm: remove 'ro'? ", False),
    ("y\n", [], "ro", 0o444, b"rm: remove 'ro'? ", True),
    ("  Yes\n", [], "ro", 0o444, b"rm: remove 'ro'? ", True),
    ("\x04", [], "ro", 0o444, b"rm: remove 'ro'? ", False),       # end of input: no
    (None, ["-f"], "ro", 0o444, b"", True),
    (None, [], "rw", 0o644, b"", True),                           # writable: no question
    ("n\n", ["-i"], "rw", 0o644, b"rm: remove 'rw'? ", False),
    (None, [], "link", None, b"", True),                          # links are never asked for
    ("n\n", ["-r"], "dir", 0o555, b"rm: descend into directory 'dir'? ", False),
    ("y\nn\n", ["-ri"], "dir2", 0o755,
     b"rm: descend into directory 'dir2'? rm: remove directory 'dir2'? ", False),
]


@pytest.mark.parametrize("answer,opts,name,mode,prompt,gone", PROMPTS)
def test_rm_questions_on_a_terminal_as_nobody(tree, answer, opts, name, mode, prompt, gone):
    os.chown(tree, 65534, 65534)
    p = os.path.join(tree, name)
    if mode is None:
        os.symlink("/etc/passwd", p)
    elif name.startswith("dir"):
        os.mkdir(p)
        os.chmod(p, mode)
    else:
        open(p, "w").close()
        os.chmod(p, mode)
    os.lchown(p, 65534, 65534)
    status, err = on_tty(obcmd("rm", *opts, name), answer, cwd=tree, user="nobody")
    assert (status, err) == (0, prompt)
    assert os.path.lexists(p) != gone


def test_rm_asks_nothing_without_a_terminal(tree):
    os.chown(tree, 65534, 65534)
    p = os.path.join(tree, "ro")
    open(p, "w").close()
    os.chmod(p, 0o444)
    os.chown(p, 65534, 65534)
    r = ours("rm", "ro", cwd=tree, input="n\n", user="nobody")
    assert (r.returncode, r.stderr) == (0, b"")
    assert not os.path.exists(p)


def test_cannot_preserve_ownership_as_nobody(tree):
    p = os.path.join(tree, "suid")
    with open(p, "w") as f:
        f.write("x")
    os.chmod(p, 0o4755)
    os.chmod(tree, 0o777)
    r = ours("cp", "-p", "suid", "copy", cwd=tree, user="nobody")
    assert r.returncode == 0
    assert r.stderr == b"cp: cannot preserve ownership of 'copy': Operation not permitted\n"
    st = os.stat(os.path.join(tree, "copy"))
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (65534, 0o755)  # set-id dropped


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o577])
def test_mkdir_parents_and_modes_equal_gnu(tree, mask):
    cases = [["-p", "-m", "1777", "X/a/b"], ["-m", "700", "X/e"],
             ["-p", "-m", "u=rwx,g=rx", "X/f/g"], ["-m", "=", "X/h"]]
    if not mask & 0o300:
        # without -m, parents are made under the plain mask (GNU adds u+wx)
        cases.append(["-p", "X/c/d"])
    for args in cases:
        res = []
        for who in ("g", "o"):
            full = list(args)
            full[-1] = full[-1].replace("X", who)
            os.makedirs(os.path.join(tree, who), exist_ok=True)
            tool = ["/bin/mkdir"] if who == "g" else obcmd("mkdir")
            r = run(["bash", "-c", f'umask {mask:o}; exec "$@"', "sh"] + tool + full, cwd=tree)
            assert r.returncode == 0, r.stderr
            modes = []
            path = full[-1]
            while path not in (who, ""):
                modes.append(oct(stat.S_IMODE(os.stat(os.path.join(tree, path)).st_mode)))
                path = os.path.dirname(path)
            res.append(modes)
        assert res[0] == res[1], (mask, args)


def test_mkdir_errors(tree):
    open(f"{tree}/f", "w").close()
    os.mkdir(f"{tree}/d")
    cases = [
        (["d"], 1, b"mkdir: cannot create directory 'd': File exists\n"),
        (["-p", "f/x"], 1, b"mkdir: cannot create directory 'f': File exists\n"),
        (["-p", "d"], 0, b""),
        (["-m", "u+q", "n"], 1, b"mkdir: invalid mode 'u+q'\n"),
        (["missing/x"], 1, b"mkdir: cannot create directory 'missing/x': No such file or directory\n"),
        (["a b", "c\nd", "\xe9"], 0, b""),
    ]
    for args, status, err in cases:
        r = ours("mkdir", *args, cwd=tree)
        assert (r.returncode, r.stderr) == (status, err), args
    assert os.path.isdir(f"{tree}/c\nd") and os.path.isdir(f"{tree}/a b")
    r = ours("mkdir", cwd=tree)
    assert r.returncode == 1 and b"Usage: mkdir" in r.stderr


# A link put in the place of a directory or a copied file while the tool is
# working on it (staged by the preloaded swapshim) is never followed.
RACES = [
    # (tool args, victim relative to the tree, calls that stage the swap)
    (["rm", "-rf", "t"], "t/victim", "openat,opendir"),
    (["chown", "-R", "4321:4321", "t"], "t/victim", "open,opendir"),
    (["cp", "-a", "t", "c"], "c/victim", "open,opendir,utimensat,utimes,chmod,chown"),
    (["cp", "-p", "t/victim", "c"], "c", "utimensat,utimes,chmod,chown"),
]


@pytest.mark.parametrize("args,victim,calls", RACES)
def test_link_swapped_in_midway_is_not_followed(tree, args, victim, calls):
    outside = os.path.join(tree, "outside")
    os.mkdir(outside)
    keep = os.path.join(outside, "keep")
    with open(keep, "w") as f:
        f.write("k")
    os.chmod(outside, 0o700)
    os.chmod(keep, 0o600)
    os.makedirs(f"{tree}/t/victim/sub")
    with open(f"{tree}/t/victim/sub/f", "w") as f:
        f.write("x")
    if args[0] == "cp" and args[1] == "-p":
        subprocess.run(["rm", "-rf", f"{tree}/t/victim"], check=True, timeout=60)
        with open(f"{tree}/t/victim", "w") as f:
            f.write("v")
        os.chmod(f"{tree}/t/victim", 0o4777)
        target = keep
    else:
        target = outside
    log = os.path.join(tree, "swap.log")
    cmd, env = preloaded(shim("swapshim"), args, {
        "SWAP_PATH": os.path.join(tree, victim), "SWAP_TARGET": target,
        "SWAP_ON": calls, "SWAP_LOG": log})
    subprocess.run(cmd, cwd=tree, env=env, capture_output=True, timeout=60)
    for p in (outside, keep):
        st = os.stat(p)
        assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o700 if p == outside else 0o600, 0), p
    assert open(keep).read() == "k"
    if args[0] != "cp" or args[1] != "-p":
        assert open(log).read() == "swapped\n"  # the race really was staged


@pytest.mark.parametrize("mask,args,want", [
    # (umask, mkdir arguments, the permissions each mkdir call really asked for)
    (0o022, ["-m", "700", "d"], ["d 700"]),
    (0o000, ["-m", "700", "d"], ["d 700"]),
    (0o077, ["-p", "-m", "1777", "a/b"], ["a 700", "a/b 777"]),
    (0o022, ["-p", "-m", "0", "x/y/z"], ["x 755", "x/y 755", "x/y/z 0"]),
    (0o022, ["-p", "q/r"], ["q 755", "q/r 755"]),
])
def test_new_directory_is_never_wider_than_asked(tree, mask, args, want):
    log = os.path.join(tree, "mkdir.log")
    cmd, env = preloaded(shim("swapshim"), ["mkdir"] + args, {"MKDIR_LOG": log})
    r = subprocess.run(["bash", "-c", f'umask {mask:o}; exec "$@"', "sh"] + cmd, cwd=tree,
                       env=env, capture_output=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, b"")
    assert open(log).read().splitlines() == want
