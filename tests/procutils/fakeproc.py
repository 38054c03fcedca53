"""A made-up /proc for the process tools, laid over the real one.

Run inside a private mount namespace (through ns_run):

    fakeproc.py SPEC.json [--pty] -- command...

SPEC is {"meminfo": text, "loadavg": text, "samples": [sample, ...]} and an
optional "passwd" text laid over /etc/passwd; each
sample {"stat": text, "procs": [proc, ...]}, a proc
{"pid", "comm", "state", "ppid", "pgrp", "sid", "tty", "utime", "stime",
"nice", "vsize" (bytes), "rss" (pages), "uid", "cmdline"}; texts are bytes
given as latin-1.  Sample 0 is laid out first; sample N replaces the
processes and the counters while the command's N+1-th opening of the /proc
directory (the start of a scan) waits for it, so every scan of top sees
the whole sample meant for it, however slowly this script runs.

The command's standard output goes to ours (raw), its error output to our
error output, its status is ours.  With --pty its standard output is a
pseudo-terminal in raw mode.  The numeric entries in directory order go to
SPEC.order.
"""
import ctypes
import json
import os
import shutil
import struct
import subprocess
import sys
import threading
import tty

FAN_CLOEXEC = 0x1
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_OPEN_PERM = 0x10000
FAN_ONDIR = 0x40000000
FAN_ALLOW = 0x1
AT_FDCWD = -100


def b(text):
    return text.encode("latin-1")


def stat_line(p):
    return (b(f"{p['pid']} (") + b(p.get("comm", "x")) + b(
        f") {p.get('state', 'S')} {p.get('ppid', 1)} {p.get('pgrp', p['pid'])} {p.get('sid', p['pid'])}"
        f" {p.get('tty', 0)} -1 4194560 10 0 0 0 {p.get('utime', 0)} {p.get('stime', 0)} 0 0 20"
        f" {p.get('nice', 0)} 1 0 1234 {p.get('vsize', 0)} {p.get('rss', 0)} 18446744073709551615"
        " 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n"))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


laid = {}


def replace(path, data):
    """Changes a file in one step, so a reader sees the old or the new text."""
    if laid.get(path) == data:
        return
    laid[path] = data
    tmp = os.path.join(os.path.dirname(path), ".new")
    write(tmp, data)
    os.rename(tmp, path)


def lay_sample(sample, known):
    pids = {str(p["pid"]) for p in sample["procs"]}
    for old in list(known):
        if old not in pids:
            shutil.rmtree(f"/proc/{old}")
            laid.pop(f"/proc/{old}/stat", None)
            laid.pop(f"/proc/{old}/cmdline", None)
            known.discard(old)
    for p in sample["procs"]:
        d = f"/proc/{p['pid']}"
        if str(p["pid"]) not in known:
            os.mkdir(d)
            known.add(str(p["pid"]))
        if not p.get("nostat"):   # a process that ended while it was read
            replace(f"{d}/stat", stat_line(p))
        replace(f"{d}/cmdline", b(p.get("cmdline", "")))
        uid = p.get("uid", 0)
        os.chown(d, uid, uid)
    replace("/proc/stat", b(sample["stat"]))


def feeder(samples, known):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
    fd = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
    # only the directory itself is watched, not what is in it
    if fd < 0 or libc.fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, b"/proc") < 0:
        raise OSError(ctypes.get_errno(), "fanotify")

    def run():
        opened = 0
        while True:
            buf = os.read(fd, 4096)
            off = 0
            while off < len(buf):
                length, _, _, _, mask, efd, _ = struct.unpack_from("IBBHQii", buf, off)
                off += length
                if mask & FAN_OPEN_PERM:
                    opened += 1
                    if 2 <= opened <= len(samples):
                        lay_sample(samples[opened - 1], known)
                    os.write(fd, struct.pack("iI", efd, FAN_ALLOW))
                if efd >= 0:
                    os.close(efd)

    threading.Thread(target=run, daemon=True).start()


def main():
    spec_path = sys.argv[1]
    args = sys.argv[2:]
    use_pty = False
    if args and args[0] == "--pty":
        use_pty = True
        args = args[1:]
    assert args[0] == "--"
    cmd = args[1:]
    with open(spec_path) as f:
        spec = json.load(f)

    # beside SPEC, in the caller's scratch directory, which goes with it
    real = os.path.join(os.path.dirname(os.path.abspath(spec_path)), "realproc")
    os.mkdir(real)
    subprocess.run(["mount", "-t", "proc", "proc", real], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "fakeproc", "/proc"], check=True)
    # the sanitizers and the C library still find the caller's own entries
    os.symlink(f"{real}/self", "/proc/self")
    os.symlink(f"{real}/thread-self", "/proc/thread-self")
    os.mkdir("/proc/net")
    os.mkdir("/proc/12abc")
    write("/proc/12abc/stat", b"12 (notaprocess) S 1 1 1 0\n")
    write("/proc/meminfo", b(spec["meminfo"]))
    write("/proc/loadavg", b(spec["loadavg"]))
    if "passwd" in spec:
        pw = real + ".passwd"
        write(pw, b(spec["passwd"]))
        subprocess.run(["mount", "--bind", pw, "/etc/passwd"], check=True)
    known = set()
    lay_sample(spec["samples"][0], known)
    order = [e for e in os.listdir("/proc") if e.isdigit()]
    write(spec_path + ".order", " ".join(order).encode())
    if len(spec["samples"]) > 1:
        feeder(spec["samples"], known)

    # LeakSanitizer reads /proc/PID/task of the real process, which the
    # made-up /proc cannot have (the runs over the real /proc keep it on)
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    if use_pty:
        master, slave = os.openpty()
        tty.setraw(slave)
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE,
                                env=env)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        err = proc.stderr.read()
        rc = proc.wait(timeout=60)
    else:
        r = subprocess.run(cmd, capture_output=True, timeout=60, env=env)
        out, err, rc = r.stdout, r.stderr, r.returncode
    sys.stdout.buffer.write(out)
    sys.stderr.buffer.write(err)
    return rc


if __name__ == "__main__":
    sys.exit(main())
