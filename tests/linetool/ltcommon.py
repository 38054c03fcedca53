"""Shared pieces of the linetool tests: the usage text, the stub wan, and the
stand-in driver run inside private namespaces."""
import json
import os

import obharness as h

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin")
LINESIM = os.path.join(STANDIN, "linesim.py")

USAGE = (
    "Usage: linetool begin\n"
    "                 [--up]\n"
    "                 [--modulation {a|d|l|t|2|p|e|m}]\n"
    "                 [--bitswap {on|off}]\n"
    "                 [--sra {on|off}]\n"
    "       linetool end\n"
    "       linetool connect [--up] [--down]\n"
    "       linetool info [--state] [--show] [--stats]\n"
    "       linetool fwversion\n"
    "       linetool driverversion\n"
    "       linetool version\n"
    "       linetool delt [--start] [--status] "
    "[--show {actpsd|actatp|hlinscale|hlin|qln|snr|bits|gains}]\n"
    "       linetool uptime\n"
    "       linetool help\n")

OPEN_FAIL = "open /proc/tc3162/tcci_cmd fail\n"


def wan_env(tmp_path):
    """Environment with the stub wan first on PATH; returns (env, journal path)."""
    journal = tmp_path / "wan.log"
    env = dict(os.environ)
    env["PATH"] = os.path.join(STANDIN, "bin") + ":/usr/bin:/bin"
    env["WAN_JOURNAL"] = str(journal)
    return env, journal


def wan_calls(journal):
    if not journal.exists():
        return []
    return [json.loads(line) for line in journal.read_text().splitlines()]


def simulate(runs, answers=None, driver=True):
    """Runs each {"args": [...], "mode": ..., "files": {...}} against the
    stand-in driver; returns one result dict per run (see standin/linesim.py)."""
    sc = {"linetool": h.prog("linetool"), "runs": runs, "driver": driver,
          "answers": answers or {}}
    r = h.ns_run([h.PYTHON, LINESIM, "scenario"], input=json.dumps(sc), timeout=300)
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(r.stdout)
