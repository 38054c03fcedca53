"""The watchdog ends a wget run whose server accepts and stays silent."""
from obharness import emu
from xfer import run_world


def test_silent_server_times_out(tmp_path):
    w = run_world(tmp_path, [{"id": "silent", "applet": "wget", "out": "o", "timeout": 60,
                              "probe_cmdline": 2,
                              "args": ["-g", "-u", "a", "-p", "s3cret", "-r", "/silent", "-l",
                                       "o", "127.0.0.1", "-P", "9000"]}], ["hostile"])
    r = w["results"]["silent"]
    assert r["rc"] == 242, r
    # the whole message, written from the handler: nothing else, nothing lost
    assert r["stderr"] == "wget: Transfer timeout!\n\n"
    assert r["stdout"] == "The IP is [127.0.0.1]\n"
    assert 30 <= r["secs"] <= 33, r["secs"]
    assert r["out"] is None
    # the password is not left in the argument vector for process listings
    if not emu():
        assert "s3cret" not in r["cmdline"] and "\0a\0" in r["cmdline"]
