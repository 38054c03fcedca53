"""LOGFILE="syslog": the server log goes to the system log, no file."""
import os
import socket
import time

import pytest

from ftpworld import World

pytestmark = pytest.mark.native_only


@pytest.fixture(scope="module")
def sysworld():
    w = World(lanwan=False, fake_dev=True)
    try:
        yield w
    finally:
        w.close()


def test_log_lines_reach_the_system_log(sysworld):
    w = sysworld
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(w.path("/dev/log"))
    log.settimeout(5)
    try:
        w.start('LOGFILE="syslog"')
        c = w.raw()
        assert c.login() == "230 User logged in.\r\n"
        c.cmd("QUIT")
        msgs = []
        deadline = time.monotonic() + 5
        while not any("Quitting." in m for m in msgs) and time.monotonic() < deadline:
            msgs.append(log.recv(2048).decode(errors="replace"))
        pid = [p for p in msgs if "Incoming" in p][0]
        # daemon facility (3), level info (6): priority 30
        assert pid.startswith("<30>") and "ferryd[" in pid
        assert any("Incoming connection from 127.0.0.1." in m for m in msgs)
        assert any("Successfully logged in as user 'ftpu'." in m for m in msgs)
        assert not [f for f in os.listdir(w.path("/var")) if f.endswith(".log")]
    finally:
        w.stop()
        log.close()
