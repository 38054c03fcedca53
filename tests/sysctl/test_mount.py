"""mount and umount on real file systems (tmpfs, bind mounts, loop images)
in namespaces of their own, and the exact flags and data of the mount call
through strace (whose fault injection keeps the call from the kernel)."""
import os
import re
import shlex
import shutil
import subprocess

import pytest

from mountfix import ns_script
from obharness import cmdline

native_only = pytest.mark.native_only
# the sanitizer build's leak check cannot run under strace's ptrace
os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"


def traced(tmp_path, script, calls="mount"):
    """Runs SCRIPT, where `traced_mnt ARGS` runs our mount under strace with
    every CALLS call answered 0 without reaching the kernel; returns
    (status, stderr, the traced calls)."""
    log = tmp_path / "trace.log"
    strace = ["strace", "-qq", "-A", "-s", "4096", "-o", str(log), "-e", f"trace={calls}",
              "-e", f"inject={calls}:retval=0"]
    fn = (f"traced_mnt() {{ {shlex.join(strace + cmdline('omnibin', [], argv0='mount'))} \"$@\"; }}\n"
          f"traced_umnt() {{ {shlex.join(strace + cmdline('omnibin', [], argv0='umount'))} \"$@\"; }}\n")
    st, out, err = ns_script(tmp_path / "t", fn + script)
    lines = log.read_text().splitlines() if log.exists() else []
    return st, err, [normal(l.split(" = ")[0]) for l in lines if "(" in l]


def normal(call):
    """A traced call with its flags in name order and data pointers (which
    strace shows where the flags say the data is not read) as PTR."""
    call = re.sub(r"0x[0-9a-f]+", "PTR", call.strip())
    return re.sub(r"MS_[A-Z|_]+", lambda m: "|".join(sorted(m.group(0).split("|"))), call)


@native_only
@pytest.mark.parametrize("args,call", [
    (["-t", "tmpfs", "-o", "ro,mode=0755,noatime", "none", "/mnt"],
     'mount("none", "/mnt", "tmpfs", MS_RDONLY|MS_NOATIME|MS_SILENT, "mode=0755")'),
    (["-o", "RO,NoExec,nosuid,suid", "-t", "tmpfs", "x", "/m"],
     'mount("x", "/m", "tmpfs", MS_RDONLY|MS_NOEXEC|MS_SILENT, NULL)'),
    (["-o", "loud", "-t", "tmpfs", "x", "/m"], 'mount("x", "/m", "tmpfs", 0, NULL)'),
    (["--bind", "/etc", "/m"], 'mount("/etc", "/m", NULL, MS_BIND|MS_SILENT, NULL)'),
    (["-o", "rbind", "/etc", "/m"], 'mount("/etc", "/m", NULL, MS_BIND|MS_SILENT, PTR)'),
    # a directory onto another binds it, unless a type is given
    (["/etc", "/m"], 'mount("/etc", "/m", NULL, MS_BIND|MS_SILENT, NULL)'),
    (["-t", "tmpfs", "/etc", "/m"], 'mount("/etc", "/m", "tmpfs", MS_SILENT, NULL)'),
    (["-r", "-w", "-t", "tmpfs", "x", "/m"], 'mount("x", "/m", "tmpfs", MS_SILENT, NULL)'),
    (["-o", "size=1m", "-o", "size=1m,,size=2m", "-o", "sync,async,noauto", "-t", "tmpfs", "x", "/m"],
     'mount("x", "/m", "tmpfs", MS_SILENT, "size=1m,size=2m")'),
    (["-o", "move", "/m", "/n"], 'mount("/m", "/n", NULL, MS_MOVE|MS_SILENT, NULL)'),
    # the propagation changes: rprivate is private and recursive
    (["-o", "rprivate", "/m"], 'mount("", "/m", PTR, MS_REC|MS_PRIVATE|MS_SILENT, PTR)'),
    (["-o", "rslave", "/m"], 'mount("", "/m", PTR, MS_REC|MS_SLAVE|MS_SILENT, PTR)'),
    (["--make-shared", "/m"], 'mount("", "/m", PTR, MS_SHARED|MS_SILENT, PTR)'),
    (["-o", "runbindable", "/m"], 'mount("", "/m", PTR, MS_REC|MS_UNBINDABLE|MS_SILENT, PTR)'),
])
def test_flags_and_data(tmp_path, args, call):
    args = [a.replace("--make-shared", "-oshared") for a in args]
    st, err, calls = traced(tmp_path, "traced_mnt " + shlex.join(args))
    assert (st, err, calls) == (0, "", [normal(call)])


@native_only
def test_fstab_entry_flags_and_internal_bits(tmp_path):
    script = ("printf 'dev /mnt tmpfs noauto,ro,mode=1777 0 0\\nsw none swap sw 0 0\\n' > fstab\n"
              "traced_mnt /mnt -o nosuid && traced_mnt dev -o remount\n")
    st, err, calls = traced(tmp_path, script)
    # the noauto bit is ours: it never reaches the kernel; /proc/mounts is
    # the table for a remount, so "dev" is not found there
    assert calls == [normal('mount("dev", "/mnt", "tmpfs", MS_RDONLY|MS_NOSUID|MS_SILENT, "mode=1777")')]
    assert (st, err) == (1, "mount: can't find dev in /proc/mounts\n")


@native_only
def test_type_probing_order(tmp_path):
    # /etc/filesystems first, then /proc/filesystems without its nodev lines
    script = ("printf 'ext2\\n# note\\n*\\n\\n   vfat\\nnodev\\tfoo\\n' > filesystems\n"
              "traced_mnt /dev/obnosuch /mnt\n")
    st, err, calls = traced(tmp_path, script)
    # the first call is answered 0: probing ends there
    assert calls == ['mount("/dev/obnosuch", "/mnt", "ext2", MS_SILENT, NULL)']
    # every one refused: each type in turn, the last error counts
    log = tmp_path / "all.log"
    script = script.replace("traced_mnt", f"strace -qq -o {log} -e trace=mount -e inject=mount:error=ENODEV "
                            + shlex.join(cmdline("omnibin", [], argv0="mount")))
    st, out, err = ns_script(tmp_path / "t2", script)
    with open("/proc/filesystems") as f:
        kernel = [l.strip() for l in f if not l.startswith("nodev")]
    types = re.findall(r'^mount\("/dev/obnosuch", "/mnt", "([^"]+)"', log.read_text(), re.M)
    assert types == ["ext2", "vfat"] + kernel
    assert (st, err) == (255, "mount: mounting /dev/obnosuch on /mnt failed: No such device\n")


@native_only
@pytest.mark.parametrize("opts,msg", [("", ""), ("-o loud", "mount: x is write-protected, mounting read-only\n")])
def test_write_protected_falls_back_to_read_only(tmp_path, opts, msg):
    log = tmp_path / "trace.log"
    script = (f"mkdir m; strace -qq -o {log} -e trace=mount -e inject=mount:error=EROFS:when=1 "
              f"{shlex.join(cmdline('omnibin', [], argv0='mount'))} {opts} -t tmpfs x m\n"
              "grep ' tmpfs ro' /proc/mounts | grep -c ^x\n")
    st, out, err = ns_script(tmp_path / "t", script)
    calls = [l for l in log.read_text().splitlines() if l.startswith("mount(")]
    assert (st, out, err) == (0, "1\n", msg)
    assert len(calls) == 2 and "MS_RDONLY" in calls[1] and "MS_RDONLY" not in calls[0]


@native_only
@pytest.mark.parametrize("err,status,msg", [
    ("EPERM", 1, "mount: permission denied. (are you root?)\n"),
    ("EBUSY", 255, "mount: mounting x on /m failed: Device or resource busy\n"),
    ("ENODEV", 255, "mount: mounting x on /m failed: No such device\n"),
])
def test_mount_errors(tmp_path, err, status, msg):
    log = tmp_path / "trace.log"
    script = (f"strace -qq -o {log} -e trace=mount -e inject=mount:error={err} "
              f"{shlex.join(cmdline('omnibin', [], argv0='mount'))} -t tmpfs x /m\n")
    assert ns_script(tmp_path / "t", script)[::2] == (status, msg)


def test_listing_and_type_filter(tmp_path):
    script = ("mkdir a b; mnt -t tmpfs -o size=64k,mode=0700 obnone a && mnt --bind a b || exit 9\n"
              "mnt > all.txt; mnt -t tmpfs > tmpfs.txt\n"
              "awk '{print $1\" on \"$2\" type \"$3\" (\"$4\")\"}' /proc/mounts > want.txt\n"
              "cmp all.txt want.txt && grep -c ' type tmpfs ' tmpfs.txt && wc -l < tmpfs.txt "
              "&& grep \" on $T/a type tmpfs (rw,relatime,size=64k,mode=700\" all.txt | wc -l\n")
    st, out, err = ns_script(tmp_path / "t", script)
    n = out.split()
    assert (st, err) == (0, "") and n[0] == n[1] and n[2] == "1", out


# a starts shared with a peer (b), or private
@pytest.mark.parametrize("opt,start,want", [
    ("rprivate", "--make-shared", "private"), ("private", "--make-shared", "private"),
    ("rslave", "--make-shared", "private,slave"), ("rshared", "--make-private", "shared"),
    ("unbindable", "--make-private", "private,unbindable")])
def test_propagation(tmp_path, opt, start, want):
    script = (f"mkdir a b; mount -t tmpfs x a; mount {start} a; mount --bind a b\n"
              f"mnt -o {opt} a || exit 9; findmnt -no PROPAGATION $T/a\n")
    assert ns_script(tmp_path / "t", script) == (0, want + "\n", "")


def test_bind_and_remount_listed_mount(tmp_path):
    script = ("mkdir src dst m; mnt src dst && touch src/f && ls dst\n"
              # a listed mount's own words (rw,relatime,inode64...) go back as
              # flags, not as file-system data the file system would refuse
              "mnt -t tmpfs -o size=1m,nosuid x m && mnt -o remount,ro m || exit 9\n"
              "grep \" $T/m \" /proc/mounts | cut -d' ' -f4\n"
              "mnt -o remount,rw,noexec $T/m/ && grep \" $T/m \" /proc/mounts | cut -d' ' -f4\n")
    st, out, err = ns_script(tmp_path / "t", script)
    lines = out.splitlines()
    assert (st, err, lines[0]) == (0, "", "f")
    assert lines[1].startswith("ro,nosuid,relatime,size=1024k")
    assert lines[2].startswith("rw,nosuid,noexec,relatime,size=1024k")


def test_fstab_all_and_lookup(tmp_path):
    script = ("mkdir a b c d e long; mount -t tmpfs pre d\n"
              "cat > fstab <<EOF\n"
              "# comment\n"
              "one $T/a tmpfs mode=0711 0 0\n"
              "two $T/b tmpfs noauto 0 0\n"
              "three $T/c swap sw 0 0\n"
              "bad $T/e obnosuchfs defaults 0 0\n"
              "pre $T/d tmpfs defaults 0 0\n"
              "lng $T/long tmpfs " + ",".join(["nosuid"] * 600) + ",mode=0701 0 0\n"
              "EOF\n"
              "mnt -a; echo status=$?\n"
              "stat -c %a a long; grep -c \" $T/[bc] \" /proc/mounts\n"
              "mnt $T/b && mnt two -o remount,ro 2>&1; grep \" $T/b \" /proc/mounts | cut -d' ' -f1,4\n"
              "mnt obnothere; echo status=$?\n"
              "mnt -a -o rprivate; echo status=$?\n"
              "mnt -a -t notmpfs; echo status=$?\n")
    st, out, err = ns_script(tmp_path / "t", script)
    lines = out.splitlines()
    assert lines[:4] == ["status=1", "711", "701", "0"], (out, err)
    # found by its device in /proc/mounts
    assert lines[4].startswith("two ro,relatime")
    assert lines[5:] == ["status=1", "status=1", "status=1"], (out, err)
    errs = err.splitlines()
    assert errs[0] == f"mount: mounting bad on {tmp_path}/t/e failed: No such device"
    assert errs[1] == "mount: can't find obnothere in /etc/fstab"
    assert "Usage: mount" in err and errs[-1] == errs[0]


def test_mount_all_status_is_clamped(tmp_path):
    script = ("mkdir x; for i in $(seq 256); do echo \"b$i $T/x obnosuchfs defaults 0 0\"; done > fstab\n"
              "mnt -a 2>/dev/null; echo $?\n")
    assert ns_script(tmp_path / "t", script)[:2] == (0, "255\n")


def test_umount_walk(tmp_path):
    script = ("mkdir 1 2 3 b n; for d in 1 2 3; do mnt -t tmpfs DD $d; done\n"
              "umnt DD; echo status=$?; grep ^DD /proc/mounts | cut -d' ' -f2\n"
              "umnt $T/n; echo status=$?\n"
              "mnt -t tmpfs bb b && (cd b && exec sleep 20) & sleep 0.5\n"
              "umnt b; echo status=$?; umnt -f b; echo status=$?\n"
              "umnt -r b; echo status=$?; grep \" $T/b \" /proc/mounts | cut -d' ' -f4 | cut -c1-2\n"
              "umnt -l b; echo status=$?; grep -c \" $T/b \" /proc/mounts; kill %1\n"
              "umnt; echo status=$?\n")
    st, out, err = ns_script(tmp_path / "t", script)
    assert out.splitlines() == ["status=0", f"{tmp_path}/t/1", "status=1", "status=1", "status=1",
                                "status=0", "ro", "status=0", "0", "status=1"], (out, err)
    t = f"{tmp_path}/t"
    errs = err.splitlines()
    assert errs[:5] == [
        f"umount: cannot umount {t}/n: Invalid argument",
        f"umount: cannot umount {t}/b: Device or resource busy",
        f"umount: forced umount of {t}/b failed!",
        f"umount: cannot umount {t}/b: Device or resource busy",
        "umount: bb busy - remounted read-only"]
    assert "Usage: umount [flags] FILESYSTEM|DIRECTORY" in err


@native_only
def test_umount_all_newest_first(tmp_path):
    script = ("mkdir a b; mount -t tmpfs x1 a; mount -t tmpfs x2 b\n"
              "cut -d' ' -f2,3 /proc/mounts > mounts.txt; cp mounts.txt $T.mounts\n"
              "traced_umnt -a -r && traced_umnt -a -t tmpfs\n")
    st, err, calls = traced(tmp_path, script, calls="umount2")
    with open(f"{tmp_path}/t.mounts") as f:
        table = [l.split() for l in f]
    every = [f'umount2("{d}", 0)' for d, t in reversed(table)]
    tmpfs = [f'umount2("{d}", 0)' for d, t in reversed(table) if t == "tmpfs"]
    assert (st, err) == (0, "") and calls == every + tmpfs


@native_only
@pytest.mark.skipif(not shutil.which("mkfs.ext2"), reason="e2fsprogs")
@pytest.mark.parametrize("opts,msg", [([], ""), (["-o", "loud"], "is write-protected, mounting read-only")])
def test_loop_image_type_probe_and_read_only_medium(tmp_path, opts, msg):
    img = tmp_path / "img"
    subprocess.run(["truncate", "-s", "4M", str(img)], check=True)
    subprocess.run(["mkfs.ext2", "-q", "-F", str(img)], check=True)
    # a read-only loop device needs the real root (a mount namespace only)
    script = (f"L=$(losetup -f --show -r {img}) || exit 96; mkdir e\n"
              f"mnt {shlex.join(opts)} $L e; echo status=$?\n"
              "grep \"^$L $T/e ext[234] ro,\" /proc/mounts | wc -l; umnt $L; echo status=$?\n"
              "losetup -d $L\n")
    st, out, err = ns_script(tmp_path / "t", script, user=False)
    assert out.split() == ["status=0", "1", "status=0"], (out, err)
    assert (msg in err) and (bool(msg) == bool(err)), err
