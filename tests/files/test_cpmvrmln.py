"""cp, mv, rm and ln: twin trees against GNU coreutils, the questions, moves
across file systems (a failed copy keeps the source), and bad input."""
import hashlib
import os
import subprocess

import pytest

from fsupport import (C_ENV, gnu, listing, ns_scratch, obcmd, ours, run,
                      tmpfs_dir, tree)

BASE = r"""
set -e
printf aaa > a; chmod 640 a; printf bbb > b; printf target > target; printf old > name
mkdir -p d/sub existing d1 d2; printf f > d/sub/f; ln -s sub/f d/link; chmod 750 d/sub
printf blank > 'a b'; printf nl > $'n\nl'; printf hi > $'\xe9\xff'
ln -s d1 ld
"""

HIGH = os.fsdecode(b"\xe9\xff")  # bytes over 127 that are no UTF-8

# Rows run the same way in two fresh trees; every file's type, mode, owner,
# size, link target and contents must come out equal.
TWIN = [
    ("cp", "-f", "a", "b"),
    ("cp", "-r", "d", "new"),
    ("cp", "-r", "d", "existing"),
    ("cp", "-R", "d/", "new"),
    ("cp", "-p", "a", "existing"),
    ("cp", "-s", "a", "sl"),
    ("cp", "-l", "a", "hl"),
    ("cp", "-rl", "d/sub", "hd"),  # (GNU hard-links what a link points to)
    ("cp", "a", "a b", HIGH, "n\nl", "existing"),
    ("cp", "-d", "ld", "copied-link"),
    ("cp", "-r", "ld", "followed"),
    ("mv", "a", "existing/"),
    ("mv", "-f", "a b", "n\nl"),
    ("mv", "d", "d1", "existing"),
    ("rm", "-r", "d", "a", HIGH),
    ("rm", "-rf", "d/sub/", "ld", "nothing"),
    ("ln", "a", "hard"),
    ("ln", "-s", "target", "sym"),
    ("ln", "-sf", "target", "name"),
    ("ln", "-sb", "target", "name"),
    ("ln", "-s", "-b", "-S", ".bak", "target", "name"),
    ("ln", "-sfn", "d2", "ld"),
    ("ln", "-sf", "d2", "ld"),
    ("ln", "-s", "a", "b", "existing"),
    ("ln", "-s", "/etc/passwd"),
]


@pytest.mark.parametrize("args", TWIN, ids=lambda a: " ".join(a).replace("\n", "\\n"))
def test_twin_trees_equal_gnu(args):
    trees = []
    for tool in (gnu, ours):
        t = tmpfs_dir()
        subprocess.run(["bash", "-c", BASE], cwd=t, check=True, env=C_ENV, timeout=60)
        r = tool(*args, cwd=t)
        trees.append((t, r))
    (gt, g), (ot, o) = trees
    try:
        assert g.returncode == 0, g.stderr
        assert (o.returncode, o.stderr) == (0, b"")
        assert listing(ot, times=False) == listing(gt, times=False)
    finally:
        for t, _ in trees:
            subprocess.run(["rm", "-rf", t], timeout=60)


def test_questions(tree):
    def setup():
        for n, t in (("a", "new"), ("b", "old")):
            with open(os.path.join(tree, n), "w") as f:
                f.write(t)

    def content(n):
        return open(os.path.join(tree, n)).read()

    # (command, answer on stdin, question, status, b afterwards, a still there)
    rows = [
        (["cp", "a", "b"], "n\n", b"cp: overwrite 'b'? ", "old", True),
        (["cp", "a", "b"], "", b"cp: overwrite 'b'? ", "old", True),
        (["cp", "a", "b"], "yes\n", b"cp: overwrite 'b'? ", "new", True),
        (["cp", "-i", "a", "b"], "y\n", b"cp: overwrite 'b'? ", "new", True),
        (["cp", "-f", "a", "b"], "", b"", "new", True),
        (["cp", "-r", "a", "b"], "n\n", b"cp: overwrite 'b'? ", "old", True),
        (["mv", "a", "b"], "n\n", b"mv: overwrite 'b'? ", "old", True),
        (["mv", "a", "b"], "y\n", b"mv: overwrite 'b'? ", "new", False),
        (["mv", "-f", "a", "b"], "", b"", "new", False),
        (["mv", "-f", "-i", "a", "b"], "n\n", b"mv: overwrite 'b'? ", "old", True),
        (["rm", "-i", "a", "b"], "n\ny\n", b"rm: remove 'a'? rm: remove 'b'? ", None, True),
    ]
    for args, answer, question, b_after, a_there in rows:
        setup()
        r = ours(*args, cwd=tree, input=answer)
        assert (r.returncode, r.stderr) == (0, question), args
        assert os.path.exists(os.path.join(tree, "a")) == a_there, args
        if b_after is None:
            assert not os.path.exists(os.path.join(tree, "b"))
        else:
            assert content("b") == b_after, args
    # the answer takes one line of standard input and no more
    setup()
    r = run(["bash", "-c", '"$@"; read rest; echo "left: $rest"', "sh"] + obcmd("cp", "a", "b"),
            cwd=tree, input="n\nnext line\n")
    assert r.stdout == b"left: next line\n"


def test_plain_copy_onto_a_file_keeps_its_inode(tree):
    for n in ("a", "b"):
        open(os.path.join(tree, n), "w").write(n * 3)
    ino = os.stat(f"{tree}/b").st_ino
    assert ours("cp", "-f", "a", "b", cwd=tree).returncode == 0
    assert os.stat(f"{tree}/b").st_ino == ino and open(f"{tree}/b").read() == "aaa"
    assert ours("cp", "-i", "a", "b", cwd=tree, input="y\n").returncode == 0
    assert os.stat(f"{tree}/b").st_ino != ino  # asked, then unlinked and made anew


BAD = [
    # (setup shell text, command, status, stderr; None: usage text)
    ("", ["cp", "a"], 1, None),
    ("", ["cp"], 1, None),
    ("", ["cp", "-ls", "a", "b"], 1, None),
    ("", ["cp", "none", "x"], 1, b"cp: cannot stat 'none': No such file or directory\n"),
    ("mkdir d", ["cp", "d", "x"], 1, b"cp: omitting directory 'd'\n"),
    ("mkdir d; touch f", ["cp", "-r", "d", "f"], 1,
     b"cp: cannot stat 'f/d': Not a directory\n"),
    ("mkdir d e; touch e/d", ["cp", "-r", "d", "e"], 1,
     b"cp: target 'e/d' is not a directory\n"),
    ("touch f; mkdir ro; chmod 555 ro", ["cp", "f", "ro/x"], 1,
     b"cp: can't open 'ro/x': Permission denied\n"),
    ("touch f; mkdir ro; chmod 555 ro", ["cp", "f", "ro"], 1,
     b"cp: can't open 'ro/f': Permission denied\n"),
    ("", ["mv", "a"], 1, None),
    ("", ["mv", "none", "x"], 1, b"mv: cannot rename 'none': No such file or directory\n"),
    ("mkdir -p d/sub", ["mv", "d", "d/sub"], 1,
     b"mv: cannot rename 'd': Invalid argument\n"),
    ("touch f; mkdir ro; chmod 555 ro", ["mv", "f", "ro"], 1,
     b"mv: cannot rename 'f': Permission denied\n"),
    ("", ["rm"], 1, None),
    ("", ["rm", "-f"], 0, b""),
    ("", ["rm", "-f", "none"], 0, b""),
    ("", ["rm", "none"], 1, b"rm: cannot remove 'none': No such file or directory\n"),
    ("mkdir d", ["rm", "d"], 1, b"rm: d: is a directory\n"),
    ("mkdir d", ["rm", "-r", "d/..", "d/.", ".//"], 1,
     b"rm: cannot remove '.' or '..'\n" * 3),
    ("mkdir -p ro/d; touch ro/f; chmod 555 ro", ["rm", "-rf", "ro/f", "ro/d"], 1,
     b"rm: cannot remove 'ro/f': Permission denied\nrm: cannot remove 'ro/d': Permission denied\n"),
    ("touch f; mkdir -p t/k; ln -s t l", ["rm", "-rf", "f/", "l//"], 1,
     b"rm: cannot remove 'f/': Not a directory\nrm: cannot remove 'l//': Not a directory\n"),
    ("", ["ln"], 1, None),
    ("", ["ln", "none", "x"], 1, b"ln: none: No such file or directory\n"),
    ("touch a b", ["ln", "-s", "a", "b"], 1, b"ln: b: File exists\n"),
    ("touch a; mkdir ro; chmod 555 ro", ["ln", "a", "ro/x"], 1, b"ln: ro/x: Permission denied\n"),
    # replacing a name by a link to itself would lose the file
    ("printf k > a; ln a b", ["ln", "-f", "a", "./a"], 1, b"ln: 'a' and './a' are the same file\n"),
    ("mkdir d; printf k > d/a", ["ln", "-sf", "a", "d/a"], 1,
     b"ln: 'a' and 'd/a' are the same file\n"),
    ("printf k > a", ["ln", "-b", "a", "a"], 1, b"ln: 'a' and 'a' are the same file\n"),
]


@pytest.mark.parametrize("setup,args,status,err", BAD, ids=lambda x: str(x)[:30])
def test_bad_input(tree, setup, args, status, err):
    os.chown(tree, 65534, 65534)
    run(["bash", "-c", setup], cwd=tree, user="nobody")
    before = listing(tree, times=False)
    r = ours(*args, cwd=tree, user="nobody", input="")
    assert r.returncode == status
    if err is None:
        assert r.stderr.startswith(b"Omnibin") and b"\nUsage: " + args[0].encode() in r.stderr
    else:
        assert r.stderr == err
    if status:
        # nothing was lost, and nothing half made stayed behind
        assert listing(tree, times=False) == before


MOVE_ACROSS = r"""
set -e
for m in src gnu ours small; do mkdir -p $W/$m; done
mount -t tmpfs t $W/src; mount -t tmpfs t $W/gnu; mount -t tmpfs t $W/ours
mount -t tmpfs -o size=64k t $W/small
cd $W/src
mkdir -p tree/sub; printf x > tree/sub/f; ln -s sub/f tree/l; mkfifo tree/p
printf data > file
chown -R 5:6 tree file; chown -h 7:8 tree/l; chmod 751 file; chmod 2700 tree/sub
touch -d '2003-04-05 06:07:08' file tree/sub/f tree/sub tree
cp -a tree tree2; cp -a file file2
st() { (cd "$1" && find . -mindepth 1 ! -type l -printf '%P %y %U %G %m %T@\n' -o -printf '%P %y %U %G %l\n' | sort); }
mv file tree $W/gnu/
ob mv file2 $W/ours/file
ob mv tree2 $W/ours/tree
echo "left: $(ls -A)"
diff <(st $W/gnu) <(st $W/ours) && echo same
# a copy that does not fit: the source stays whole
head -c 200000 /dev/urandom > big; sum=$(md5sum < big)
set +e
ob mv big $W/small/big; echo "status $?"
[ "$(md5sum < big)" = "$sum" ] && echo "source intact"
mkdir -p bigdir; cp big bigdir/x; printf y > bigdir/y
ob mv bigdir $W/small/; echo "status $?"
[ "$(md5sum < bigdir/x)" = "$sum" ] && [ -f bigdir/y ] && echo "tree intact"
# kinds that do not match on the other side
mkdir $W/ours/zfile; printf z > zfile; mkdir zdir; printf z > $W/ours/zdir
ob mv -f zfile zdir $W/ours; echo "status $?"
ls -d zfile zdir
"""


def test_move_across_file_systems():
    r = ns_scratch(MOVE_ACROSS, timeout=120)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert "left: big" not in out
    assert "left: \n" in out, out + err
    assert "same\n" in out, out + err
    assert out.count("status 1\n") == 3, out + err
    assert "source intact\n" in out and "tree intact\n" in out
    assert "mv: write error: No space left on device\n" in err
    assert "mv: cannot overwrite directory with non-directory\n" in err
    assert "mv: cannot overwrite non-directory with directory\n" in err
    assert "zdir\nzfile\n" in out  # both still here


def test_failed_copy_is_reported_and_not_dressed_as_whole():
    script = r"""
    set -e; d=$W/small; mkdir $d; mount -t tmpfs -o size=64k t $d
    head -c 200000 /dev/urandom > $W/big; touch -d 2001-01-01 $W/big
    set +e; ob cp -p $W/big $d/big; echo "status $?"
    stat -c %Y $d/big
    """
    r = ns_scratch(script, timeout=60)
    lines = r.stdout.decode().split()
    assert lines[:2] == ["status", "1"]
    assert int(lines[2]) > 978307200 + 86400  # not the source's time
    assert r.stderr == b"cp: write error: No space left on device\n"


def test_holes_of_sparse_files_stay_holes():
    # 10 MiB files with a few bytes of data fit a 64 KiB file system only
    # when their holes are kept, as GNU cp keeps them.
    script = r"""
    set -e; d=$W/small; mkdir $d $W/src; mount -t tmpfs -o size=64k t $d
    mount -t tmpfs -o size=1m s $W/src; W=$W/src
    truncate -s 10M $W/sparse; printf head | dd of=$W/sparse conv=notrunc 2>/dev/null
    printf mid | dd of=$W/sparse bs=1 seek=5000000 conv=notrunc 2>/dev/null
    printf tail >> $W/sparse
    truncate -s 10M $W/empty
    set +e
    for f in sparse empty; do
        ob cp $W/$f $d/$f; echo "ours $f $?"
        cmp $W/$f $d/$f && echo "same $f"
        echo "blocks $f $(stat -c %b $d/$f)"
        rm -f $d/$f
    done
    cp $W/sparse $d/gnu; echo "gnu $?"
    """
    r = ns_scratch(script, timeout=60)
    out = r.stdout.decode()
    assert r.stderr == b"", r.stderr
    for f in ("sparse", "empty"):
        assert f"ours {f} 0\n" in out and f"same {f}\n" in out, out
    assert "gnu 0\n" in out
    blocks = dict(line.split()[1:] for line in out.splitlines() if line.startswith("blocks"))
    assert int(blocks["sparse"]) <= 64 and int(blocks["empty"]) == 0, blocks
