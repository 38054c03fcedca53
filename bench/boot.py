#!/usr/bin/python3
"""Boot time and memory of the booted gateway.

Boots the staging root made by scripts/mkroot.sh (from BUILD_DIR, default
build/release) three times and prints: the time from init's first message
to the console's "Please press Enter" prompt, the time from the start of
the boot command to that prompt, and the resident memory of the whole
booted userland (init, the boot script's daemons, the console shell) at the
idle prompt, as the sum of resident sets and of proportional sets.

  sudo bench/boot.py [BUILD_DIR]
"""
import os
import subprocess
import sys
import tempfile
import time

import pexpect

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL_PROMPT, GOAL_MEM = 0.3, 8 * 1024


def members(pidns):
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink(f"/proc/{p}/ns/pid") == pidns:
                    out.append(int(p))
            except OSError:
                pass
    return out


def kib(pid, path, key):
    try:
        with open(f"/proc/{pid}/{path}") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def boot_once(root, name):
    pidfile = f"/run/{name}.pid"
    t0 = time.monotonic()
    child = pexpect.spawn(sys.executable, [f"{SRC}/scripts/gateway-boot.py", root, "--name", name],
                          timeout=30, encoding="utf-8", codec_errors="replace")
    child.expect_exact("init started:")
    t_init = time.monotonic()
    child.expect_exact("Please press Enter to activate this console.")
    t_prompt = time.monotonic()
    child.send("\r")
    child.expect_exact("gateway# ")
    time.sleep(0.5)
    with open(pidfile) as f:
        pidns = os.readlink(f"/proc/{int(f.read())}/ns/pid")
    procs = members(pidns)
    names = sorted(open(f"/proc/{p}/comm").read().strip() for p in procs)
    rss = sum(kib(p, "status", "VmRSS:") for p in procs)
    pss = sum(kib(p, "smaps_rollup", "Pss:") for p in procs)
    child.sendline("poweroff")
    child.expect_exact("the gateway has stopped", timeout=30)
    child.expect(pexpect.EOF, timeout=10)
    return t_prompt - t_init, t_prompt - t0, rss, pss, names


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else f"{SRC}/build/release"
    with tempfile.TemporaryDirectory() as tmp:
        root = f"{tmp}/root"
        subprocess.run(["bash", f"{SRC}/scripts/mkroot.sh", build, root], check=True,
                       stdout=subprocess.DEVNULL)
        runs = [boot_once(root, f"gwbench{os.getpid()}") for _ in range(3)]
    for i, (t_init, t_all, rss, pss, names) in enumerate(runs, 1):
        print(f"boot {i}: init to prompt {t_init:.3f} s (goal {GOAL_PROMPT}), command start to "
              f"prompt {t_all:.3f} s; userland RSS {rss} KiB, PSS {pss} KiB "
              f"(goal {GOAL_MEM} KiB) over {len(names)} processes: {' '.join(names)}")
    best = min(r[0] for r in runs)
    print(f"best init-to-prompt {best:.3f} s: {best / GOAL_PROMPT:.2f} of the goal; "
          f"memory {max(r[2] for r in runs) / GOAL_MEM:.2f} of the goal (RSS)")


if __name__ == "__main__":
    main()
