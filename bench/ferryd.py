#!/usr/bin/python3
"""ferryd against Debian's vsftpd, both serving the same files in the same
private namespaces (loopback only), in one run:

- accept-to-greeting latency over many sequential connections,
- a whole small session (ftplib: connect, login, PASV, RETR of a small
  file, QUIT),
- pipelined NOOPs in one session,
- resident memory of the daemon and of one logged-in session,
- RETR and STOR of a large file (curl, passive, binary): the median of the
  ratios of alternating pairs,
- 15 concurrent downloads,
- the stripped size of ferryd.

    bench/ferryd.py [BUILD_DIR] [FILE_MIB]

BUILD_DIR defaults to build/release; FILE_MIB to 1024.  Targets: greeting
median < 1 ms, small session no slower than vsftpd's, NOOPs >= 20000/s,
daemon and session RSS < 2 MiB, RETR and STOR >= 1.1 x vsftpd, 15 downloads
without errors, session RSS <= vsftpd's, stripped size <= 120 KiB.  Exit 1
when a target is missed.  Needs root and vsftpd.
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
sys.path.insert(0, os.path.join(TOP, "tests", "ferryd"))

from obharness import ns_enter_cmd  # noqa: E402

VSFTPD_CONF = """listen=YES
listen_port=2121
listen_address=127.0.0.1
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=/var/run/vsftpd/empty
pam_service_name=vsftpd
seccomp_sandbox=NO
"""


def rss_kib(pid):
    m = re.search(r"^VmRSS:\s+(\d+)", open(f"/proc/{pid}/status").read(), re.M)
    return int(m.group(1))


def private_kib(pid):
    text = open(f"/proc/{pid}/smaps_rollup").read()
    return sum(int(v) for v in re.findall(r"^Private_(?:Clean|Dirty):\s+(\d+)", text, re.M))


def greeting_latency(w, port, n):
    times = []
    with w.ns():
        for _ in range(n):
            t0 = time.perf_counter()
            s = socket.create_connection(("127.0.0.1", port))
            buf = b""
            while b"\n" not in buf:
                buf += s.recv(4096)
            times.append(time.perf_counter() - t0)
            s.close()
    return statistics.median(times) * 1000, sorted(times)[int(n * 0.99)] * 1000


def noops(w, port, n):
    with w.ns():
        s = socket.create_connection(("127.0.0.1", port))
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"USER ftpu\r\nPASS pw\r\n")
        while not f.readline().startswith(b"230"):
            pass
        t0 = time.perf_counter()
        s.sendall(b"NOOP\r\n" * n)
        for _ in range(n):
            f.readline()
        dt = time.perf_counter() - t0
        s.close()
    return n / dt


def session_rss(w, port, daemon_pid):
    with w.ns():
        s = socket.create_connection(("127.0.0.1", port))
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"USER ftpu\r\nPASS pw\r\n")
        while not f.readline().startswith(b"230"):
            pass
        s.sendall(b"PWD\r\n")
        f.readline()
        time.sleep(0.2)
        kids = [int(p) for p in os.listdir("/proc") if p.isdigit() and
                _ppid(int(p)) == daemon_pid]
        total = 0
        private = 0
        for k in kids:  # the session and, for vsftpd, its helper process
            procs = [k] + [int(p) for p in os.listdir("/proc") if p.isdigit() and _ppid(int(p)) == k]
            total += sum(rss_kib(p) for p in procs)
            private += sum(private_kib(p) for p in procs)
        s.close()
    return total, private


def _ppid(pid):
    try:
        return int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return -1


def small_sessions(w, port, n):
    """Median time of a whole ftplib session fetching a small file."""
    import ftplib
    times = []
    with w.ns():
        for _ in range(n):
            t0 = time.perf_counter()
            f = ftplib.FTP()
            f.connect("127.0.0.1", port, timeout=10)
            f.login("ftpu", "pw")
            got = []
            f.retrbinary("RETR /usb1_1/small", got.append)
            f.quit()
            times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000


def curl_times(w, args_f, args_v, rounds=7):
    """Times of ROUNDS alternating pairs (ferryd, then vsftpd): the median of
    the pairs' ratios, and each server's median time.  The machine may be
    busy with other work; within a pair the load falls on both alike."""
    tf, tv, ratios = [], [], []
    for _ in range(rounds):
        pair = []
        for args in (args_f, args_v):
            t0 = time.perf_counter()
            r = w.tool(f"curl -sS {args}", timeout=600)
            if r.returncode != 0:
                raise RuntimeError(r.stderr.decode())
            pair.append(time.perf_counter() - t0)
        tf.append(pair[0])
        tv.append(pair[1])
        ratios.append(pair[1] / pair[0])
    return statistics.median(tf), statistics.median(tv), statistics.median(ratios)


def parallel(w, port, n=15):
    cmd = " ".join(f"(curl -sS -o /dev/null ftp://ftpu:pw@127.0.0.1:{port}/usb1_1/mid || echo FAIL) &"
                   for _ in range(n)) + " wait"
    t0 = time.perf_counter()
    r = w.tool(cmd, timeout=600)
    return time.perf_counter() - t0, r.stdout.count(b"FAIL") + (r.returncode != 0)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build", "release")
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    ferryd = os.path.abspath(os.path.join(build, "ferryd", "ferryd"))
    os.environ["FERRYD"] = ferryd
    from ftpworld import World
    w = World(lanwan=False)
    ok = True
    try:
        w.srv.run(f"mkdir -p /var/run/vsftpd/empty && head -c {mib}M /dev/zero > /mnt/usb1_1/big "
                  "&& head -c 64M /dev/urandom > /mnt/usb1_1/mid && head -c 3000 /dev/urandom > /mnt/usb1_1/small "
                  "&& chmod 0644 /mnt/usb1_1/*",
                  mount=True, timeout=600)
        w.write("/var/vsftpd.conf", VSFTPD_CONF)
        w.start()
        vs = subprocess.Popen(ns_enter_cmd(w.pid, ["/usr/sbin/vsftpd", "/var/vsftpd.conf"], mount=True),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        w.wait_listening(2121)
        fpid = [p for p in w.sessions()][0]
        vpid = vs.pid
        results = []

        def row(name, f, v, unit, better_high=True):
            ratio = (f / v) if better_high else (v / f if f else float("inf"))
            results.append((name, f, v, unit, ratio))
            print(f"{name:28s} ferryd {f:12.3f} {unit:6s} vsftpd {v:12.3f}  ratio {ratio:6.2f}")

        fl, fl99 = greeting_latency(w, 21, 1000)
        vl, _ = greeting_latency(w, 2121, 1000)
        row("greeting median (ms)", fl, vl, "ms", better_high=False)
        print(f"{'greeting p99 (ms)':28s} ferryd {fl99:12.3f}")
        ok &= fl < 1.0
        fs = small_sessions(w, 21, 200)
        vsm = small_sessions(w, 2121, 200)
        row("small session (ms)", fs, vsm, "ms", better_high=False)
        ok &= fs <= vsm
        fn = noops(w, 21, 10000)
        vn = noops(w, 2121, 10000)
        row("pipelined NOOPs", fn, vn, "cmd/s")
        ok &= fn >= 20000
        fr, fpriv = session_rss(w, 21, fpid)
        vr, vpriv = session_rss(w, 2121, vpid)
        row("session RSS (KiB)", fr, vr, "KiB", better_high=False)
        row("session private (KiB)", fpriv, vpriv, "KiB", better_high=False)
        dr = rss_kib(fpid)
        print(f"{'daemon RSS (KiB)':28s} ferryd {dr:12d}        vsftpd {rss_kib(vpid):12d}")
        ok &= fr < 2048 and dr < 2048 and fr <= vr
        size = mib * 1024 * 1024
        ft, vt, ratio = curl_times(w, "-o /dev/null ftp://ftpu:pw@127.0.0.1/usb1_1/big",
                                   "-o /dev/null ftp://ftpu:pw@127.0.0.1:2121/usb1_1/big")
        row("RETR (MB/s)", size / ft / 1e6, size / vt / 1e6, "MB/s")
        print(f"{'RETR pair ratio (median)':28s} {ratio:6.2f}")
        ok &= ratio >= 1.1
        w.srv.run("mkdir -p /var/up && cp /mnt/usb1_1/big /var/up/big", mount=True, timeout=600)
        src = w.path("/var/up/big")
        ft, vt, ratio = curl_times(w, f"-T {src} ftp://ftpu:pw@127.0.0.1/usb1_1/up1",
                                   f"-T {src} ftp://ftpu:pw@127.0.0.1:2121/usb1_1/up2")
        row("STOR (MB/s)", size / ft / 1e6, size / vt / 1e6, "MB/s")
        print(f"{'STOR pair ratio (median)':28s} {ratio:6.2f}")
        ok &= ratio >= 1.1
        fp = vp = float("inf")
        ferr = verr = 0
        for _ in range(3):  # taking turns; best time, every error counted
            t, e = parallel(w, 21)
            fp, ferr = min(fp, t), ferr + e
            t, e = parallel(w, 2121)
            vp, verr = min(vp, t), verr + e
        row("15 parallel 64 MiB (MB/s)", 15 * 64 * 1.048576 / fp, 15 * 64 * 1.048576 / vp, "MB/s")
        print(f"{'15 parallel errors':28s} ferryd {ferr:12d}        vsftpd {verr:12d}")
        ok &= ferr == 0
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "ferryd")
            subprocess.run(["strip", "-o", out, ferryd], check=True)
            kib = os.path.getsize(out) / 1024
            print(f"{'stripped size (KiB)':28s} ferryd {kib:12.1f}")
            ok &= kib <= 120
        os.killpg(vs.pid, 9)
        vs.wait()
    finally:
        w.close()
    print("targets met" if ok else "a target was missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
