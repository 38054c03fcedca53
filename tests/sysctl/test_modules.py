"""insmod, rmmod and taskset.  This kernel loads no modules: the real calls
are tried only where they can only fail (a user namespace), and strace's
fault injection stands in for the kernel to show the exact arguments and
each error path without any module being loaded."""
import os
import re
import subprocess

import pytest

from obharness import applet, cmdline, ns_run

native_only = pytest.mark.native_only
# the sanitizer build's leak check cannot run under strace's ptrace
os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"


def strace(name, args, syscall, inject, tmp_path):
    """Runs applet NAME under strace with SYSCALL's result INJECTED (the
    call never reaches the kernel); returns (result, the traced lines)."""
    log = tmp_path / "strace.log"
    r = subprocess.run(["strace", "-qq", "-f", "-X", "raw", "-s", "8192", "-o", str(log), "-e", f"trace={syscall}",
                        "-e", f"inject={syscall}:{inject}"] + cmdline("omnibin", args, argv0=name),
                       capture_output=True, timeout=30)
    # -f prefixes every line with the pid
    lines = [l.split(None, 1)[1] for l in log.read_text().splitlines() if syscall in l]
    return r, lines


def text(r):
    return r.returncode, r.stdout.decode(), r.stderr.decode()


@pytest.fixture
def image(tmp_path):
    p = tmp_path / "x.ko"
    p.write_bytes(b"not a module\n" * 100)
    return str(p)


def test_insmod_usage_and_missing_file(tmp_path):
    r = applet("insmod")
    assert r.returncode == 1 and "Usage: insmod MODULE [symbol=value]..." in r.stderr.decode()
    missing = str(tmp_path / "none.ko")
    assert text(applet("insmod", missing)) == (
        1, "", f"insmod: can't open '{missing}': No such file or directory\n")


def test_insmod_real_call_fails(image):
    # in a user namespace the kernel refuses whatever its module support
    r = ns_run(cmdline("omnibin", [image], argv0="insmod"), user=True, pid=False, mount=False)
    assert r.returncode == 1
    assert re.fullmatch(rf"insmod: cannot insert '{re.escape(image)}': "
                        r"(Function not implemented|Operation not permitted)\n", r.stderr.decode())


@native_only
@pytest.mark.parametrize("err,reason", [
    ("ENOENT", "unknown symbol in module"),
    ("ESRCH", "module has wrong symbol version"),
    ("ENOEXEC", "invalid module format"),
    ("EINVAL", "invalid parameters"),
    ("EEXIST", "File exists"),
    ("EPERM", "Operation not permitted"),
])
def test_insmod_errors_and_arguments(image, tmp_path, err, reason):
    r, calls = strace("insmod", [image, "a=1", "b=x y", "c="], "init_module", f"error={err}", tmp_path)
    assert text(r) == (1, "", f"insmod: cannot insert '{image}': {reason}\n")
    size = os.path.getsize(image)
    # the whole image, and every parameter with one blank after it
    assert re.search(rf'init_module\(0x[0-9a-f]+, {size}, "a=1 \\"b=x y\\" c= "\)', calls[0]), calls


@native_only
def test_insmod_success_without_parameters(image, tmp_path):
    r, calls = strace("insmod", [image], "init_module", "retval=0", tmp_path)
    assert text(r) == (0, "", "")
    assert re.search(r'init_module\(0x[0-9a-f]+, 1300, ""\)', calls[0]), calls


@native_only
@pytest.mark.parametrize("args,name,flags", [
    (["/lib/modules/usb-storage.ko"], '"usb_storage"', os.O_NONBLOCK | os.O_EXCL),
    (["-w", "a-b-c"], '"a_b_c"', os.O_EXCL),
    (["-f", "dir.x/mod.ko.xz"], '"mod"', os.O_NONBLOCK | os.O_EXCL | os.O_TRUNC),
    (["-a"], "NULL", os.O_NONBLOCK | os.O_EXCL),
])
def test_rmmod_request(tmp_path, args, name, flags):
    r, calls = strace("rmmod", args, "delete_module", "retval=0", tmp_path)
    assert text(r) == (0, "", "")
    m = re.match(r"delete_module\((.*), (\w+)\) += 0", calls[0])
    # the host's own flag values: the kernel reads its own ABI
    assert m and m.group(1) == name and int(m.group(2), 0) == flags, calls


@native_only
def test_rmmod_name_is_bounded(tmp_path):
    r, calls = strace("rmmod", ["m" * 5000 + ".ko"], "delete_module", "retval=0", tmp_path)
    assert r.returncode == 0
    assert calls[0].startswith('delete_module("' + "m" * 4096 + '", '), calls[0][:40]


@native_only
@pytest.mark.parametrize("err,status,msg", [
    ("EFAULT", 0, ""),     # nothing left to remove
    ("EPERM", 1, "rmmod: rmmod: Operation not permitted\n"),
])
def test_rmmod_all(tmp_path, err, status, msg):
    r, calls = strace("rmmod", ["-a"], "delete_module", f"error={err}", tmp_path)
    assert text(r) == (status, "", msg)


@native_only
def test_rmmod_each_failure_counts(tmp_path):
    r, calls = strace("rmmod", ["one", "two-x"], "delete_module", "error=ENOENT", tmp_path)
    assert text(r) == (1, "", "rmmod: one: No such file or directory\n"
                              "rmmod: two-x: No such file or directory\n")
    assert [c.split(",")[0] for c in calls] == ['delete_module("one"', 'delete_module("two_x"']


def test_rmmod_real_call_and_usage():
    r = ns_run(cmdline("omnibin", ["obnosuchmodule"], argv0="rmmod"), user=True, pid=False, mount=False)
    assert r.returncode == 1 and r.stderr.decode().startswith("rmmod: obnosuchmodule: ")
    r = applet("rmmod")
    assert r.returncode == 1 and "Usage: rmmod [OPTION]... [MODULE]..." in r.stderr.decode()


@pytest.mark.parametrize("args,status,err", [
    (["0", "true"], 1, "taskset: number 0 is not in 1..2147483647 range\n"),
    (["0x", "true"], 1, "taskset: invalid number '0x'\n"),
    (["-p", "0"], 1, "taskset: number 0 is not in 1..4294967295 range\n"),
    (["-p", "2147483000"], 1, "taskset: failed to get pid 2147483000's affinity: No such process\n"),
    (["1", "/nonexistent/prog"], 1, "taskset: /nonexistent/prog: No such file or directory\n"),
])
def test_taskset_bad_input(args, status, err):
    assert text(applet("taskset", *args)) == (status, "", err)


@pytest.mark.parametrize("args", [[], ["3"], ["-p", "3", "1", "2"]])
def test_taskset_missing_or_extra_operands_show_usage(args):
    r = applet("taskset", *args)
    assert r.returncode == 1 and "Usage: taskset [OPTIONS] [mask]" in r.stderr.decode()


def test_taskset_query_and_set_match_util_linux():
    child = subprocess.Popen(["sleep", "60"])
    try:
        ours = applet("taskset", "-p", str(child.pid)).stdout.decode()
        theirs = subprocess.run(["taskset", "-p", str(child.pid)], capture_output=True).stdout.decode()
        assert ours == theirs and ours.startswith(f"pid {child.pid}'s current affinity mask: ")
        r = applet("taskset", "-p", "3", str(child.pid))
        # the new mask is read back from the kernel
        assert text(r) == (0, theirs + f"pid {child.pid}'s new affinity mask: 3\n", "")
        with open(f"/proc/{child.pid}/status") as f:
            assert "Cpus_allowed_list:\t0-1\n" in f.read()
        r = applet("taskset", "-p", "0x7fffffff", str(child.pid))
        online = subprocess.run(["taskset", "-p", str(child.pid)], capture_output=True).stdout.decode()
        assert r.stdout.decode().endswith(online.replace("current", "new"))
    finally:
        child.kill()
        child.wait()


def test_taskset_starts_command_with_mask():
    r = applet("taskset", "0x2", "grep", "Cpus_allowed_list", "/proc/self/status")
    assert text(r) == (0, "Cpus_allowed_list:\t1\n", "")
    # option parsing stops at the mask: the command's own options are its own
    r = applet("taskset", "1", "grep", "-c", "Cpus_allowed_list:", "/proc/self/status")
    assert text(r) == (0, "1\n", "")
