"""linetool's command line where no driver is reached: the usage text, the
refusals and limits of the option collection, the wan commands, and a driver
file that does not exist (as on any machine but the gateway).  Runs under
qemu-mips too."""
import os

import pytest

import obharness as h
from ltcommon import OPEN_FAIL, USAGE, wan_calls, wan_env


def test_no_driver_on_this_machine():
    # The cases below that reach the driver rely on its file being absent here.
    assert not os.path.exists("/proc/tc3162/tcci_cmd")


@pytest.mark.parametrize("args", [[], ["help"], ["help", ""]])
def test_usage_on_stderr(args):
    r = h.run("linetool", args)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (0, b"", USAGE)


def opts(word, n):
    return [word] * n


# args, status, stdout, stderr
STATUS_TABLE = [
    (["foo"], 102, "", "linetool: invalid command parameters.\n"),
    ([""], 102, "", "linetool: invalid command parameters.\n"),
    (["--up"], 102, "", "linetool: invalid command parameters.\n"),
    (["uptime", "extra"], 105, "Too many options\n", ""),
    (["end", "--up"], 105, "Too many options\n", ""),
    (["connect", "--left"], 105, "Too many options\n", ""),
    (["connect"], 104, "", ""),
    (["connect", "--up", "x"], 104, "", ""),
    (["info"], 104, "", ""),
    (["info", "--showtime"], 104, "", ""),
    (["info", "--total"], 104, "", ""),
    (["info", "--state", "now"], 104, "", ""),
    (["delt"], 104, "", ""),
    (["delt", ""], 104, "", ""),
    (["delt", "--show", "snr"], 104, "", ""),
    (["delt", "--start", "now"], 104, "", ""),
    (["begin", "--bitswap", "maybe"], 104, "", ""),
    (["begin", "--bitswap"], 104, "", ""),
    (["begin", "--sra", "ON"], 104, "", ""),
    (["begin", "--sra", "on", "off"], 104, "", ""),
    (["begin", "--modulation"], 104, "", ""),
    (["begin", "--modulation", "a", "e"], 104, "", ""),
    (["begin", "--modulation", "ax"], 104, "", ""),
    (["begin", "--modulation", "A"], 104, "", ""),
    (["begin", "--modulation", ""], 104, "", ""),  # "" is an option record
    (["configure", "--modulation", "dt", "--bitswap", "maybe"], 0, "", ""),
    (["configure", "help"], 0, "", USAGE),
    # 24 options are collected, a 25th is refused
    (["info"] + opts("--showtime", 24), 104, "", ""),
    (["info"] + opts("--showtime", 25), 105, "Too many options.\n", ""),
    (["begin"] + opts("", 25), 105, "Too many options.\n", ""),
    # 24 values are collected, a 25th is refused
    (["connect", "--up"] + opts("v", 24), 104, "", ""),
    (["connect", "--up"] + opts("v", 25), 103, "Invalid option\n", ""),
    (["info", "--state", "--show"] + opts("v", 25), 103, "Invalid option\n", ""),
    # these reach the (missing) driver
    (["version"], 1, OPEN_FAIL, ""),
    (["uptime", ""], 1, OPEN_FAIL, ""),
    (["uptime", "", "extra"], 1, OPEN_FAIL, ""),
    (["connect"] + opts("--down", 24), 1, OPEN_FAIL, ""),
    (["info", "--stats", "--showtime"], 1, OPEN_FAIL, ""),
    (["delt", "--status"], 1, OPEN_FAIL, ""),
    (["delt", "--start"], 1, OPEN_FAIL + "start adsl delt fail.\n", ""),
    (["begin", "--bitswap", "off"], 1, OPEN_FAIL, ""),
    (["begin", ""], 1, OPEN_FAIL, ""),
    (["help", "end", "help"], 1, OPEN_FAIL, USAGE),
]


@pytest.mark.parametrize("args,status,out,err", STATUS_TABLE, ids=lambda v: repr(v)[:40])
def test_status_and_messages(tmp_path, args, status, out, err):
    env, journal = wan_env(tmp_path)
    r = h.run("linetool", args, env=env)
    assert r.returncode == status
    assert r.stdout.decode() == out
    assert r.stderr.decode() == err
    assert wan_calls(journal) == []


@pytest.mark.parametrize("args,status,out,calls", [
    (["begin", "--modulation", "dp"], 0, "", [["ghs", "set", "std", "manual", "1", "0", "0", "0", "1"]]),
    (["begin", "--modulation", "dtl2p"], 0, "", [["ghs", "set", "std", "manual", "1", "1", "1", "1", "1"]]),
    (["begin", "--modulation", "ma2"], 0, "", [["ghs", "set", "std", "manual", "0", "0", "0", "1", "0"]]),
    (["begin", "--modulation", "b", "--up"], 0, "", [["ghs", "set", "annex", "b"]]),
    (["begin", "--modulation", "dbx"], 0, "", [["ghs", "set", "annex", "b"]]),
    # the flags of one record are cleared once the wan command has them
    (["begin", "--modulation", "tl", "--up"], 1, OPEN_FAIL, [["ghs", "set", "std", "manual", "0", "1", "1", "0", "0"]]),
    # an invalid letter ends begin before anything is sent
    (["begin", "--modulation", "dz"], 104, "", []),
    # the letters of a refused second --modulation are never used
    (["begin", "--modulation", "d", "--modulation", "t"], 104, "", [["ghs", "set", "std", "manual", "1", "0", "0", "0", "0"]]),
])
def test_wan_commands(tmp_path, args, status, out, calls):
    env, journal = wan_env(tmp_path)
    r = h.run("linetool", args, env=env)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (status, out, b"")
    assert wan_calls(journal) == calls
