"""The multi-call frame: choosing an applet, help, usage, link installation."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from obharness import applet, cmdline, native, ns_run, ob, prog, run

BANNER = re.compile(rb"^Omnibin vv\S+ \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+\) multi-call binary\n")

APPLETS = ("[ [[ arp ash cat chmod chown cp date echo ftpget ftpput halt ifconfig init "
           "insmod kill killall linuxrc ln ls mkdir mknod mount mv netstat pidof ping ping6 "
           "poweroff ps reboot rm rmmod route sed sh sleep taskset test top traceroute "
           "traceroute6 umount vconfig wget").split()

INSTALL_DIRS = {
    "/usr/bin": "[ [[ ftpget ftpput killall taskset test top traceroute wget",
    "/sbin": "arp halt ifconfig init insmod poweroff reboot rmmod route vconfig",
    "": "linuxrc",
}


def install_path(name):
    for d, names in INSTALL_DIRS.items():
        if name in names.split():
            return f"{d}/{name}"
    return f"/bin/{name}"


def test_general_help_lists_every_applet_wrapped_at_53():
    for args in ((), ("--help",), ("--help", "omnibin")):
        r = ob(*args)
        assert r.returncode == 0, args
        assert r.stderr == b""
        assert BANNER.match(r.stdout)
        assert r.stdout.endswith(b"wget\n\n")
    text = r.stdout.decode()
    listing = text.split("Currently defined functions:\n", 1)[1].rstrip("\n").split("\n")
    assert listing[0] == "\t[, [[, arp, ash, cat, chmod, chown, cp, date, echo, ftpget,"
    assert [line.split(",")[0].strip() for line in listing] == \
        ["[", "ftpput", "ln", "ping6", "sleep", "vconfig"]
    assert listing[-1] == "\tvconfig, wget"
    names = [n.strip() for line in listing for n in line.split(",") if n.strip()]
    assert names == APPLETS
    # the rule: a line breaks only once its count has reached 53
    for line in listing[:-1]:
        assert len(line) - 1 >= 53  # without the trailing comma
        assert len(line.rsplit(", ", 1)[0]) < 53


@pytest.mark.parametrize("argv0,args,expect_err,status", [
    # usage of one applet, on standard error, status 1
    ("omnibin", ["--help", "sleep"], b"\nUsage: sleep N\n\nPause for N seconds\n\n", 1),
    ("sleep", ["--help"], b"\nUsage: sleep N\n\nPause for N seconds\n\n", 1),
    ("omnibin", ["--help", "/usr/bin/init"], b"\nUsage: init \n\nInit is the parent of all processes\n\n", 1),
    ("-sh", ["--help"], b"\nNo help available.\n\n", 1),
    ("[[", ["--help"], b"\nNo help available.\n\n", 1),
    ("/bin/ping", ["--help"], b"\nUsage: ping ", 1),
    ("omnibin-test", ["sleep", "--help"], b"\nUsage: sleep N", 1),
    ("omnibin", ["omnibin", "/usr/bin/wget", "--help"], b"\nUsage: wget ", 1),
    ("ftpput", ["--help"], b"\nUsage: ftpput ", 1),
])
def test_usage_texts(argv0, args, expect_err, status):
    r = applet(argv0, *args)
    assert r.returncode == status
    assert r.stdout == b""
    assert BANNER.match(r.stderr), r.stderr
    assert expect_err in r.stderr


@pytest.mark.parametrize("alias,name", [("[", "test"), ("ftpput", "ftpget"), ("ping6", "ping")])
def test_aliases_carry_a_copy_of_the_text(alias, name):
    a, b = ob("--help", alias), ob("--help", name)
    assert a.returncode == b.returncode == 1
    assert a.stderr.split(b"\nUsage: " + alias.encode() + b" ", 1)[1] == \
        b.stderr.split(b"\nUsage: " + name.encode() + b" ", 1)[1]


@pytest.mark.parametrize("argv0,args,message", [
    ("omnibin", ["--help", "nosuch"], b"nosuch: applet not found\n"),
    ("omnibi", ["ls"], b"omnibi: applet not found\n"),
    ("/x/y/nosuch", [], b"nosuch: applet not found\n"),
    ("omnibin", ["omnibin", "x/"], b": applet not found\n"),
    ("omnibin", ["/"], b"/: applet not found\n"),
])
def test_unknown_names(argv0, args, message):
    r = applet(argv0, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)


def test_help_is_usage_only_as_the_sole_argument():
    # with another argument "--help" reaches the applet as an ordinary operand
    r = applet("echo", "--help", "x")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"--help x\n", b"")


def unbuilt_applets():
    """Applets whose entry in the sources only calls ob_not_built, and the
    sources that call it in any other way (there should be none)."""
    src = os.environ["OB_SOURCE_DIR"]
    names_of = {}
    with open(os.path.join(src, "omnibin/frame/applets.def")) as f:
        for m in re.finditer(r'^APPLET\("([^"]+)", (\w+),', f.read(), re.M):
            names_of.setdefault(m.group(2), []).append(m.group(1))
    names, not_understood = [], []
    for d in sorted(os.listdir(os.path.join(src, "omnibin"))):
        if d in ("frame", "tests") or not os.path.isdir(os.path.join(src, "omnibin", d)):
            continue
        for fn in sorted(os.listdir(os.path.join(src, "omnibin", d))):
            if not fn.endswith(".cpp"):
                continue
            with open(os.path.join(src, "omnibin", d, fn)) as f:
                text = f.read()
            entries = re.findall(
                r"int (\w+_main)\([^)]*\)\s*\{\s*return ob_not_built\(\);\s*\}", text)
            if text.count("ob_not_built(") != len(entries):
                not_understood.append(fn)
            for e in entries:
                names += names_of[e]
    return sorted(names), not_understood


def test_applets_not_built_yet_say_so():
    # Whatever is still left out of the build says so.  They run in
    # namespaces of their own: the names may include halt and reboot.  The
    # message itself is also checked by the unit test Frame.NotBuiltMessage,
    # which stays when every applet is built.
    names, not_understood = unbuilt_applets()
    assert not_understood == []
    for name in names:
        r = ns_run(cmdline("omnibin", [], argv0=name), net=True, timeout=30)
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"{name}: not built yet\n".encode())


@pytest.mark.parametrize("argv0,args,message", [
    # the general help, and applets that return 0 after their output was lost:
    # echo flushes on its own first, so the frame's flush finds nothing left
    (None, [], b"omnibin: write error: No space left on device\n"),
    ("echo", ["hi"], b"echo: write error: No space left on device\n"),
    ("echo", ["a\\cb"], b"echo: write error: No space left on device\n"),
    ("kill", ["-l"], b"kill: write error: No space left on device\n"),
    ("date", ["+%s"], b"date: write error: No space left on device\n"),
])
def test_lost_output_is_a_failure(argv0, args, message):
    with open("/dev/full", "wb") as full:
        r = subprocess.run(cmdline("omnibin", args, argv0=argv0), stdout=full,
                           stderr=subprocess.PIPE, timeout=30)
    assert r.returncode == 1
    assert r.stderr == message


def test_paths_normalise_like_gnu_realpath(tmp_path):
    paths = ["/a//b/./c/../d/", "/../x", "a/../../b", ".", "./..x/", "//", "../..",
             "x/./y/", "...", "/a/b/../.."]
    ours = run("obtest", ["simplify", *paths], cwd=tmp_path)
    gnu = subprocess.run(["realpath", "-sm", "--", *paths], capture_output=True, cwd=tmp_path,
                         timeout=30)
    assert ours.returncode == gnu.returncode == 0
    assert ours.stdout.decode().splitlines() == gnu.stdout.decode().splitlines()


@pytest.mark.native_only
def test_signal_names_agree_with_procps_kill():
    # the host's numbering; the one empty slot prints as its number
    ours = run("obtest", ["signame", *map(str, range(1, 32))]).stdout.decode().split()
    differ = []
    for n, name in enumerate(ours, 1):
        theirs = subprocess.run(["/bin/kill", "-l", str(n)], capture_output=True, text=True,
                                timeout=30).stdout.strip()
        if name != theirs:
            differ.append((n, name, theirs))
    assert len(ours) == 31
    assert [(n, name) for n, name, _ in differ] == [(n, str(n)) for n, _, _ in differ]
    assert len(differ) <= 1


def _library_closure(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, timeout=30).stdout
    libs = set()
    for line in out.splitlines():
        m = re.search(r"(/\S+)", line)
        if m and os.path.exists(m.group(1)):
            libs.add(m.group(1))
    return sorted(libs)


# The sanitizer runtime cannot start without /proc, so that build leaves out
# the case without it.
MODES = ["-s", "hard"] + ([] if os.environ.get("OB_SANITIZE") == "1" else ["noproc"])


@pytest.mark.native_only
@pytest.mark.parametrize("mode", MODES)
def test_install_links_in_a_private_root(mode):
    binary = prog("omnibin")
    root = tempfile.mkdtemp(prefix="obroot.")
    try:
        for d in ("bin", "sbin", "usr/bin", "usr/sbin", "proc"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        for lib in _library_closure(binary):
            dest = root + lib
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy2(lib, dest)
        shutil.copy2(binary, os.path.join(root, "bin/omnibin"))
        flag = "-s" if mode != "hard" else ""
        mount = "" if mode == "noproc" else f"mount -t proc proc {root}/proc;"
        script = (f"set -e; {mount} chroot {root} /bin/omnibin --install {flag}; echo first=$?;"
                  f"chroot {root} /bin/omnibin --install {flag} 2>&1 | wc -c")
        r = ns_run(script, pid=True, mount=True)
        assert r.returncode == 0, r.stderr
        assert r.stdout.decode().split() == ["first=0", "0"]
        target = "/proc/self/exe" if mode == "noproc" else "/bin/omnibin"
        for name in APPLETS:
            path = root + install_path(name)
            if mode == "hard":
                assert os.stat(path).st_ino == os.stat(root + "/bin/omnibin").st_ino, name
            else:
                assert os.readlink(path) == target, name
        if mode == "hard":
            assert os.stat(root + "/bin/omnibin").st_nlink == 47
    finally:
        shutil.rmtree(root)


@pytest.mark.native_only
def test_install_reports_each_failure_and_still_succeeds():
    binary = prog("omnibin")
    root = tempfile.mkdtemp(prefix="obroot.")
    try:
        # no /sbin: every /sbin link fails; the rest are made
        for d in ("bin", "usr/bin", "proc"):
            os.makedirs(os.path.join(root, d))
        for lib in _library_closure(binary):
            os.makedirs(os.path.dirname(root + lib), exist_ok=True)
            shutil.copy2(lib, root + lib)
        shutil.copy2(binary, os.path.join(root, "bin/omnibin"))
        r = ns_run(f"mount -t proc proc {root}/proc; chroot {root} /bin/omnibin --install -s",
                   pid=True, mount=True)
        assert r.returncode == 0
        errs = r.stderr.decode().splitlines()
        sbin = INSTALL_DIRS["/sbin"].split()
        assert errs == [f"omnibin: /sbin/{n}: No such file or directory" for n in sorted(sbin)]
        assert os.readlink(root + "/usr/bin/wget") == "/bin/omnibin"
    finally:
        shutil.rmtree(root)


@pytest.mark.native_only
def test_no_constructors_run_at_start_up():
    # every applet pays for what runs before main(): nothing may
    out = subprocess.run(["nm", prog("omnibin")], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    ctors = [line.split()[-1] for line in out.splitlines() if "_GLOBAL__sub_I" in line]
    assert ctors == []
