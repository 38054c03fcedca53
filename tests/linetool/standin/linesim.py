"""Runs linetool against the stand-in driver, inside private namespaces.

Must be started in a new pid and mount namespace (through obharness.ns_cmd,
which refuses to run in the machine's own).  It then covers /tmp and /proc
with tmpfs, keeps the real proc reachable (/proc/self and the other entries
point into a proc mounted at /proc/.real, which sanitizer builds need), makes
/proc/tc3162 with the FUSE driver of tccidrv.py on it, and puts the stub
"wan" first on PATH.  The driver's and wan's journals live in /proc/.sim.

  linesim.py scenario    reads a JSON scenario on stdin, writes JSON results
  linesim.py shell CMD   runs CMD with the terminal, then shows the journals

A scenario: {"linetool": PATH, "driver": true, "answers": {...},
             "runs": [{"args": [...], "mode": "ok", "files": {name: text}}]}
Each run reports rc, stdout, stderr, the driver commands, the wan argument
lists and the files left in /tmp.
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The stand-in's own files, copied out of the way before /tmp is covered
# (the tree may live under /tmp).
SIMDIR = HERE
STATE = "/proc/.sim"
DRIVER_DIR = "/proc/tc3162"
RUN_TIMEOUT = 20

# What the stand-in answers, unless a scenario says otherwise.
DEFAULT_ANSWERS = {
    "linetool uptime": "ADSL uptime :0 day 2 hours 17 mins 5 secs\n",
    "linetool version": "TrendChip ADSL firmware version 3.10.4.11\n",
    "linetool fwversion": "FwVer:3.10.4.11_A_TC3086 HwVer:T14.F7_11.0\n",
    "linetool driverversion": "tc3162 adsl driver 2.1.0\n",
    "linetool info --state": "current modem status: up\n",
    "linetool info --show": "near-end snr margin: 12.4 dB\nfar-end snr margin: 9.0 dB\n",
    "linetool info --stats": "near-end crc errors: 3\nfar-end crc errors: 0\n",
    "linetool delt --status": "delt status: done\n",
    "linetool delt --show": "delt snr: 31 32 33 34\n",
}


def sh(*cmd):
    subprocess.run(cmd, check=True, timeout=RUN_TIMEOUT)


def setup(answers, linetool, driver=True):
    """Returns the path the tool runs from, and the driver process (or None)."""
    if os.getpid() > 2:
        sys.exit("linesim: not at the root of a new pid namespace")
    sh("mount", "-t", "tmpfs", "-o", "mode=0755", "linesim-proc", "/proc")
    os.mkdir("/proc/.real")
    sh("mount", "-t", "proc", "proc", "/proc/.real")
    for name in os.listdir("/proc/.real"):
        if not name.isdigit():
            os.symlink(".real/" + name, "/proc/" + name)
    link_pids(512)
    os.mkdir(STATE)
    os.mkdir(DRIVER_DIR)
    # The build and this tree may live under /tmp, which is covered next:
    # keep copies.
    global SIMDIR
    SIMDIR = os.path.join(STATE, "standin")
    shutil.copytree(HERE, SIMDIR, symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__"))
    tool = ""
    if linetool:
        os.mkdir(os.path.join(STATE, "bin"))
        tool = os.path.join(STATE, "bin", "linetool")
        shutil.copy2(linetool, tool)
    sh("mount", "-t", "tmpfs", "-o", "mode=1777", "linesim-tmp", "/tmp")
    with open(os.path.join(STATE, "answers.json"), "w") as f:
        json.dump(answers, f)
    if not driver:
        return tool, None
    log = open(os.path.join(STATE, "tccidrv.err"), "w")
    drv = subprocess.Popen([sys.executable, os.path.join(SIMDIR, "tccidrv.py"), DRIVER_DIR, STATE],
                           stdout=log, stderr=log)
    deadline = time.monotonic() + 60  # a loaded machine may start python slowly
    while not os.path.ismount(DRIVER_DIR):
        if drv.poll() is not None or time.monotonic() > deadline:
            with open(os.path.join(STATE, "tccidrv.err")) as f:
                sys.exit("linesim: the stand-in driver did not come up: " + f.read())
        time.sleep(0.01)
    return tool, drv


linked_pids = 0


def link_pids(ahead):
    """Links /proc/PID for the next AHEAD pids of this namespace (LeakSanitizer
    reads /proc/PID/task by number)."""
    global linked_pids
    with open("/proc/.real/sys/kernel/ns_last_pid") as f:
        want = int(f.read()) + ahead
    for pid in range(linked_pids + 1, want + 1):
        os.symlink(f".real/{pid}", f"/proc/{pid}")
    linked_pids = max(linked_pids, want)


def environment(linetool):
    env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
    path = [os.path.join(SIMDIR, "bin")]
    if linetool:
        path.append(os.path.dirname(os.path.abspath(linetool)))
    env["PATH"] = ":".join(path + ["/usr/sbin", "/usr/bin", "/sbin", "/bin"])
    env["WAN_JOURNAL"] = os.path.join(STATE, "wan.log")
    env["LC_ALL"] = "C"
    return env


def take(name):
    path = os.path.join(STATE, name)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    os.unlink(path)
    return data.decode("utf-8", "replace").splitlines()


def scenario():
    sc = json.load(sys.stdin)
    answers = dict(DEFAULT_ANSWERS)
    answers.update(sc.get("answers", {}))
    tool, drv = setup(answers, sc["linetool"], sc.get("driver", True))
    env = environment(tool)
    results = []
    for run in sc["runs"]:
        with open(os.path.join(STATE, "mode"), "w") as f:
            f.write(run.get("mode", "ok"))
        for name in os.listdir("/tmp"):
            os.unlink(os.path.join("/tmp", name))
        for name, text in run.get("files", {}).items():
            with open(os.path.join("/tmp", name), "w") as f:
                f.write(text)
        link_pids(256)
        p = subprocess.run([tool] + run["args"], env=env, capture_output=True,
                           timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
        files = {}
        for name in sorted(os.listdir("/tmp")):
            with open(os.path.join("/tmp", name), "rb") as f:
                files[name] = f.read().decode("utf-8", "replace")
        results.append({
            "rc": p.returncode,
            "stdout": p.stdout.decode("utf-8", "replace"),
            "stderr": p.stderr.decode("utf-8", "replace"),
            "driver": take("driver.log"),
            "wan": [json.loads(line) for line in take("wan.log")],
            "files": files,
        })
    if drv:
        drv.terminate()
        drv.wait(timeout=RUN_TIMEOUT)
    json.dump(results, sys.stdout)


def shell(cmd):
    tool, drv = setup(DEFAULT_ANSWERS, os.environ.get("LINETOOL", ""))
    env = environment(tool)
    for k in ("TERM", "HOME"):
        if k in os.environ:
            env[k] = os.environ[k]
    env["PS1"] = "linetool-demo# "
    link_pids(32768)
    rc = subprocess.call(cmd or ["bash", "--norc", "-i"], env=env)
    for name, title in (("driver.log", "commands the driver got"), ("wan.log", "wan calls")):
        lines = take(name)
        if lines:
            print(f"--- {title}:")
            print("\n".join(lines))
    drv.terminate()
    drv.wait(timeout=RUN_TIMEOUT)
    return rc


if __name__ == "__main__":
    if sys.argv[1:2] == ["scenario"]:
        scenario()
    elif sys.argv[1:2] == ["shell"]:
        sys.exit(shell(sys.argv[2:]))
    else:
        sys.exit("usage: linesim.py scenario < SCENARIO.json | linesim.py shell [CMD...]")
