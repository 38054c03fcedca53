"""-s: a listening socket handed over by the caller, and the idle exit after
60 seconds without connections and without sessions (about a minute)."""
import socket
import subprocess
import time

import pytest

from ftpworld import server_env
from obharness import ns_enter_cmd, prog

pytestmark = pytest.mark.native_only


def test_idle_exit_only_without_sessions(world):
    world.conf()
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
    for ls in listeners:
        p = subprocess.Popen(
            ns_enter_cmd(world.pid, [prog("ferryd"), "-D", "-s", str(ls.fileno())],
                         net=True, mount=True),
            pass_fds=[ls.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True, env=server_env())
        ls.close()
        daemons.append(p)
    t0 = time.monotonic()
    busy = world.raw(port=2102, timeout=90)
    assert busy.greeting.startswith("220")
    assert busy.login() == "230 User logged in.\r\n"
    try:
        assert daemons[0].wait(timeout=80) == 0
        elapsed = time.monotonic() - t0
        # the minute counts from the daemon's start, a little after t0; a
        # busy machine may start it late
        assert 59.5 <= elapsed <= 70, elapsed
        time.sleep(max(0.0, 65 - (time.monotonic() - t0)))
        assert daemons[1].poll() is None
        assert busy.cmd("NOOP") == "200 OK\r\n"
    finally:
        busy.close()
        for p in daemons:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
