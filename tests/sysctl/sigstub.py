"""A stand-in process 1 for the halt tests: records the signals it gets,
runs the command given after "--" (optionally with a process named
linuxrc beside it), and prints one JSON line: the command's status, the
signals it got and how the linuxrc process ended."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

got = []
for s in (signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP):
    signal.signal(s, lambda n, f: got.append(signal.Signals(n).name))


def main():
    args = sys.argv[1:]
    linuxrc = None
    tmp = tempfile.mkdtemp()
    if args[0] == "--linuxrc":
        args.pop(0)
        exe = os.path.join(tmp, "linuxrc")
        shutil.copy("/bin/sleep", exe)
        linuxrc = subprocess.Popen([exe, "60"])
    assert args.pop(0) == "--"
    start = time.monotonic()
    r = subprocess.run(args, timeout=30)
    elapsed = time.monotonic() - start
    fate = None
    if linuxrc:
        try:
            fate = linuxrc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            linuxrc.kill()
            fate = "running"
    time.sleep(0.2)
    shutil.rmtree(tmp)
    print(json.dumps({"status": r.returncode, "signals": got, "linuxrc": fate,
                      "elapsed": elapsed}))


main()
