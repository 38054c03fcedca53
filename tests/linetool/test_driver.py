"""linetool against the stand-in driver: the commands written to the control
file, the answers shown, the result files, and the driver's failures."""
import pytest

from ltcommon import OPEN_FAIL, USAGE, simulate
from standin.linesim import DEFAULT_ANSWERS as ANS

pytestmark = pytest.mark.native_only

MANUAL = ["ghs", "set", "std", "manual"]
ANNEX_B = ["ghs", "set", "annex", "b"]
DELT_FILE = "linetool_result_delt.txt"
RESULT_FILE = "linetool_result.txt"


def lt(*words):
    return "linetool " + " ".join(words)


# args, status, driver commands, wan calls, stdout
TABLE = [
    (["end", "uptime"], 0, [lt("end"), lt("uptime")], [], ANS[lt("uptime")]),
    (["end", ""], 0, [lt("end")], [], ""),
    (["connect", "--up"], 0, [lt("connect --up")], [], ""),
    (["connect", "--down", "--up"], 0, [lt("connect --down")], [], ""),
    (["info", "--state"], 0, [lt("info --state")], [], ANS[lt("info --state")]),
    (["info", "--show"], 0, [lt("info --show")], [], ANS[lt("info --show")]),
    (["info", "--stats", "--total"], 0, [lt("info --stats")], [], ANS[lt("info --stats")]),
    (["fwversion", "driverversion", "version"], 0,
     [lt("fwversion"), lt("driverversion"), lt("version")], [],
     ANS[lt("fwversion")] + ANS[lt("driverversion")] + ANS[lt("version")]),
    (["delt", "--start"], 0, [lt("delt --start")], [], ""),
    (["delt", "--status"], 0, [lt("delt --status")], [], ANS[lt("delt --status")]),
    (["delt", "--show", "--status"], 0, [lt("delt --show")], [], ANS[lt("delt --show")]),
    (["configure", "--modulation", "dt", "end"], 0, [lt("end")], [], ""),
    (["begin"], 0, [], [], ""),
    (["begin", "", ""], 0, [lt("begin"), lt("begin")], [], ""),
    (["begin", "--up", "--bitswap", "on", "--sra", "off"], 0,
     [lt("begin --up"), lt("begin --bitswap on"), lt("begin --sra off")], [], ""),
    (["begin", "--modulation", "ae"], 0, [lt("begin --modulation a e")], [], ""),
    (["begin", "--modulation", "mea"], 0, [lt("begin --modulation m e a")], [], ""),
    (["begin", "--modulation", "dp"], 0, [], [MANUAL + ["1", "0", "0", "0", "1"]], ""),
    (["begin", "--modulation", "dt", "--up"], 0, [lt("begin --up")],
     [MANUAL + ["1", "1", "0", "0", "0"]], ""),
    (["begin", "--up", "--modulation", "b", "--sra", "on"], 0, [lt("begin --up")], [ANNEX_B], ""),
    # flags set before the "b" do not take over the next command
    (["begin", "--modulation", "db", "end"], 0, [lt("end")], [ANNEX_B], ""),
    # what was sent before a refusal stays sent
    (["begin", "--up", "--up"], 104, [lt("begin --up")], [], ""),
    (["begin", "--bitswap", "on", "--bitswap", "off"], 104, [lt("begin --bitswap on")], [], ""),
    (["begin", "--modulation", "a", "--modulation", "e"], 104, [lt("begin --modulation a")], [], ""),
    (["begin", "--sra", "on", "--modulation", "az"], 104, [lt("begin --sra on")], [], ""),
    (["end", "info", "--state", "now"], 104, [lt("end")], [], ""),
    (["uptime", "end", "bogus"], 105, [lt("uptime")], [], ANS[lt("uptime")] + "Too many options\n"),
    # standard output is a pipe here: the answers and the tool's own text keep their order
    (["uptime", "version", "info", "--state"] + ["v"] * 25, 103,
     [lt("uptime"), lt("version")], [], ANS[lt("uptime")] + ANS[lt("version")] + "Invalid option\n"),
    (["connect"] + ["--up"] * 24, 0, [lt("connect --up")], [], ""),
    # the command buffer holds 1023 characters and its terminator
    (["begin", "--modulation", "a" * 600], 0,
     [lt("begin --modulation") + " a" * 502], [], ""),
    (["begin", "--modulation", "a" * 502], 0,
     [lt("begin --modulation") + " a" * 502], [], ""),
]


@pytest.fixture(scope="module")
def table_results():
    return simulate([{"args": t[0]} for t in TABLE])


@pytest.mark.parametrize("i", range(len(TABLE)), ids=lambda i: repr(TABLE[i][0])[:50])
def test_commands(table_results, i):
    args, status, driver, wan, out = TABLE[i]
    r = table_results[i]
    assert r["driver"] == driver
    assert r["wan"] == wan
    assert r["stdout"] == out
    assert (r["rc"], r["stderr"]) == (status, "")


def test_buffer_bound_in_bytes():
    # 8 + 1023 bytes reach the driver, never more
    (r,) = simulate([{"args": ["begin", "--modulation", "a" * 503]}])
    assert [len(c) for c in r["driver"]] == [8 + 1023]


def test_help_between_commands():
    (r,) = simulate([{"args": ["end", "help", "uptime"]}])
    assert r["driver"] == [lt("end"), lt("uptime")]
    assert (r["rc"], r["stdout"], r["stderr"]) == (0, ANS[lt("uptime")], USAGE)


def test_result_files():
    stale = {RESULT_FILE: "old answer\n", DELT_FILE: "old delt\n"}
    runs = [
        # the delt answer is shown, then removed; the other result stays
        {"args": ["delt", "--status"], "files": stale},
        {"args": ["delt", "--show"], "files": stale},
        {"args": ["version"], "files": stale},
        # delt --start shows and removes nothing
        {"args": ["delt", "--start"], "files": stale},
        # the tool does not check the driver: with no answer, the old one shows
        {"args": ["version"], "mode": "noanswer", "files": stale},
        {"args": ["delt", "--status"], "mode": "noanswer", "files": {RESULT_FILE: "x\n"}},
    ]
    res = simulate(runs)
    assert [(r["rc"], r["stdout"], r["files"]) for r in res[:5]] == [
        (0, ANS[lt("delt --status")], {RESULT_FILE: "old answer\n"}),
        (0, ANS[lt("delt --show")], {RESULT_FILE: "old answer\n"}),
        (0, ANS[lt("version")], {RESULT_FILE: ANS[lt("version")], DELT_FILE: "old delt\n"}),
        (0, "", stale),
        (0, "old answer\n", stale),
    ]
    last = res[5]
    assert (last["rc"], last["stdout"], last["files"]) == (0, "", {RESULT_FILE: "x\n"})
    assert DELT_FILE in last["stderr"] and last["driver"] == [lt("delt --status")]


# mode, args, status, stdout, driver commands
FAILURES = [
    ("absent", ["version"], 1, OPEN_FAIL, []),
    ("eacces", ["version"], 1, OPEN_FAIL, []),
    ("absent", ["delt", "--start"], 1, OPEN_FAIL + "start adsl delt fail.\n", []),
    ("absent", ["delt", "--show"], 1, OPEN_FAIL, []),
    ("eacces", ["begin", "--up", "--sra", "on"], 1, OPEN_FAIL, []),
    ("eacces", ["end", "uptime"], 1, OPEN_FAIL, []),
    # a write the driver refuses is a failure too (the open is seen, no bytes)
    ("eio", ["info", "--stats"], 1, "write /proc/tc3162/tcci_cmd fail\n", [""]),
    ("eio", ["delt", "--start"], 1, "write /proc/tc3162/tcci_cmd fail\nstart adsl delt fail.\n", [""]),
    # modulation standards go to wan, which needs no driver
    ("absent", ["begin", "--modulation", "l"], 0, "", []),
]


def test_driver_failures():
    res = simulate([{"args": f[1], "mode": f[0], "files": {DELT_FILE: "d\n"}} for f in FAILURES])
    got = [(f[0], f[1], r["rc"], r["stdout"], r["driver"]) for f, r in zip(FAILURES, res)]
    assert got == [(f[0], f[1], f[2], f[3], f[4]) for f in FAILURES]
    # the failed delt --show leaves the delt file alone
    assert res[3]["files"] == {DELT_FILE: "d\n"}


def test_driver_not_mounted():
    (r,) = simulate([{"args": ["uptime"]}], driver=False)
    assert (r["rc"], r["stdout"], r["stderr"]) == (1, OPEN_FAIL, "")
