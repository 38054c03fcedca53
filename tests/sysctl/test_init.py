"""init as process 1 of namespaces of its own over a small root (minroot):
the order of the actions, the table and its bad lines, the environment,
respawn and its pacing, and the shutdown paths with their texts and order."""
import ast
import time

import pytest

from minroot import SIGHUP_EXIT, SIGINT_EXIT, MiniRoot

# init must be process 1 of a chroot: the emulator cannot be that for the
# target binary (its children would need the emulator registered with the
# kernel), so these run the native build only
pytestmark = pytest.mark.native_only

SHUTDOWN_TEXTS = ["The system is going down NOW!", "Sending SIGTERM to all processes",
                  "Sending SIGKILL to all processes"]


def framed(texts):
    return "".join(f"\r{t}\n" for t in texts)


def test_boot_order_and_reboot(tmp_path):
    r = MiniRoot(tmp_path, inittab=(
        "# the actions run by kind, each kind in table order\n"
        "::respawn:/bin/hold R\n"
        "::once:/bin/rec O\n"
        "  ::wait:/bin/rec W\n"
        "::sysinit:/bin/rec S1\n"
        "::sysinit:/bin/rec S2\n"
        "::once:/bin/dialmon\n"
        "::shutdown:/bin/rec D\n"
        "::once:/bin/later 1.5 reboot\n"))
    start = time.monotonic()
    r.start()
    status, out, err = r.wait()
    took = time.monotonic() - start
    assert status == SIGHUP_EXIT, err
    order = r.lines("out/order")
    assert order[:3] == ["S1", "S2", "W"] and order[3:] in (["O", "D"],), order
    assert out == "omnibin init and set aff\n"
    log = r.log()
    assert log[0].startswith("init started: Omnibin v")
    assert log[-4:] == SHUTDOWN_TEXTS + ["Requesting system reboot"]
    started = [m for m in log if m.startswith("starting pid ")]
    assert [m.split(": ", 1)[1] for m in started[:3]] == ["'/bin/rec'"] * 3
    assert all(", tty '': '" in m for m in started)
    # the console (standard error) gets the notices, not the process starts
    assert err == framed([log[0]] + SHUTDOWN_TEXTS + ["Requesting system reboot"])
    # the dial-up daemon hears first, a second before anyone gets SIGTERM
    sig = [l.split() for l in r.lines("out/sig")]
    assert [s[0] for s in sig] == ["started", "SIGUSR1", "SIGTERM"], sig
    assert float(sig[2][1]) - float(sig[1][1]) >= 0.95
    assert "['sh', '-c', 'killall -SIGUSR1 dialmon']" in r.read("out/sh.log")
    # R ignores SIGTERM; SIGKILL comes a second later and ends it
    hold = r.lines("out/hold")
    assert hold[0].startswith("R started") and hold[1].startswith("R TERM")
    # 1.5 s, then the shutdown's 1 + 1 + 1 + 2 seconds
    assert 6.3 <= took < 10, took


@pytest.mark.parametrize("variant", ["halt", "poweroff"])
def test_halt_and_poweroff(tmp_path, variant):
    r = MiniRoot(tmp_path, inittab=f"::shutdown:/bin/rec D\n::once:/bin/later 0.2 {variant}\n")
    r.start()
    status, out, err = r.wait()
    assert status == SIGINT_EXIT
    assert r.lines("out/order") == ["D"]
    assert r.log()[-4:] == SHUTDOWN_TEXTS + [f"Requesting system {variant}"]


def test_table_environment_identity_and_respawn_pace(tmp_path):
    long_line = "::once:/bin/rec " + "x" * 300 + "\n"
    r = MiniRoot(tmp_path, inittab=(
        "a:b:c\n"
        "::reboot:/x\n"
        "tty5::respawn\n"
        "::Once:/bin/rec no\n"
        "::once:/bin/later 0 envdump\n"
        + long_line +
        "::respawn:/bin/stamp\n"
        "::respawn:/nonexistent/prog\n"
        "::askfirst:/bin/hold NEVER\n"
        "null::askfirst:/bin/hold NEVER\n"
        "::once:/bin/later 4 cpu\n"
        "::once:/bin/later 5 reboot\n"))
    r.start(["foo"])
    status, out, err = r.wait()
    assert status == SIGHUP_EXIT
    log = r.log()
    # a line over 255 characters goes on as a line of its own
    x_tail = "x" * (len(long_line) - 1 - 255)
    bad = [f"Bad inittab entry: {l}"
           for l in ("a:b:c", "::reboot:/x", "tty5::respawn", "::Once:/bin/rec no", x_tail)]
    assert [m for m in log if m.startswith("Bad")] == bad
    assert all(f"\r{b}\n" in err for b in bad)
    env = ast.literal_eval(r.read("out/env"))
    assert env == {"HOME": "/", "PATH": "/sbin:/usr/sbin:/bin:/usr/bin", "SHELL": "/bin/sh",
                   "USER": "root", "RUNLEVEL": "foo", "TERM": "linux"}
    # listings show "init": the name padded with NULs, the arguments cleared
    assert ast.literal_eval(r.read("out/cmdline")) == b"init" + b"\0" * 7 + b"\0" * 4
    assert r.read("out/taskset") == "pid 1's current affinity mask: 2\n"
    # a respawn that ends at once is started again once a second
    stamps = [float(x) for x in r.lines("out/stamps")]
    assert 4 <= len(stamps) <= 7, stamps
    assert min(b - a for a, b in zip(stamps, stamps[1:])) > 0.5
    assert any(m.startswith("process '/bin/stamp' (pid ") and
               m.endswith(") exited. Scheduling it for restart.") for m in log)
    assert "Cannot run '/nonexistent/prog': No such file or directory" in log
    # the one that cannot run does not make init spin: ticks of processor time
    assert int(r.read("out/cpu")) < 30
    # askfirst on /dev/null never starts; the console one waits for Enter
    # (the console here is /dev/null: its end of input counts as Enter)
    assert r.lines("out/hold").count("NEVER started") <= 1
