"""-s: a listening socket handed over by the caller, and the idle exit after
60 seconds without connections and without sessions.  The daemons run under
libfaketime with the clock (and every wait) thirty times as fast, so the
minute takes two seconds."""
import os
import socket
import subprocess
import time

import pytest

from ftpworld import server_env
from obharness import ns_enter_cmd, prog

pytestmark = pytest.mark.native_only

SPEED = 30


def fast_clock_env():
    env = server_env()
    # libfaketime comes before the sanitizer runtime, which must not mind
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


def test_idle_exit_only_without_sessions(world):
    world.conf('CONTROL_TIMEOUT="3000"')
    daemons = []
    listeners = []
    with world.ns():
        for port in (2101, 2102):
            ls = socket.socket()
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind(("127.0.0.1", port))
            ls.listen(5)
            listeners.append(ls)
    # (the guard is set up outside the server's namespace)
    t0 = time.monotonic()
    for ls in listeners:
        p = subprocess.Popen(
            ns_enter_cmd(world.pid, ["faketime", "-f", f"+0 x{SPEED}", prog("ferryd"), "-D", "-s",
                                     str(ls.fileno())], net=True, mount=True),
            pass_fds=[ls.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True, env=fast_clock_env())
        ls.close()
        daemons.append(p)
    busy = world.raw(port=2102, timeout=30)
    assert busy.greeting.startswith("220")
    assert busy.login() == "230 User logged in.\r\n"
    try:
        assert daemons[0].wait(timeout=30) == 0
        elapsed = (time.monotonic() - t0) * SPEED
        # the minute counts from the daemon's start, a little after t0; a busy
        # machine may start it late
        assert 59 <= elapsed <= 120, elapsed
        # with a session alive the daemon waits on, well past its minute
        while (time.monotonic() - t0) * SPEED < 80:
            assert daemons[1].poll() is None
            time.sleep(0.1)
        assert busy.cmd("NOOP") == "200 OK\r\n"
        assert daemons[1].poll() is None
    finally:
        busy.close()
        for p in daemons:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
