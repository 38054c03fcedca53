"""The watchdog ends an ftpget run whose server accepts and never greets."""
from xfer import run_world


def test_silent_server_times_out(tmp_path):
    w = run_world(tmp_path, [{"id": "silent", "applet": "ftpget", "out": "o", "timeout": 60,
                              "args": ["-g", "-r", "f", "-l", "o", "127.0.0.1",
                                       "-P", "2123"]}], ["hostile"])
    r = w["results"]["silent"]
    assert r["rc"] == 242, r
    assert r["stderr"] == "ftpget: Transfer timeout!\n\n"
    # the command exchange's 20 seconds end on the 21st tick
    assert 20 <= r["secs"] <= 23, r["secs"]
