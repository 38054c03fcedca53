"""ftpget and ftpput against pyftpdlib and the scripted FTP peers of
hostile.py, in a private world; exit statuses and byte-exact files."""
import pytest

from xfer import b64, check_case, out_bytes, run_world, served
import hostile

P = ["127.0.0.1", "-P", "2121"]  # pyftpdlib
X = ["127.0.0.1", "-P", "2122"]  # the scripted peer; the user name picks its behaviour
V = ["127.0.0.1", "-P", "2124"]  # vsftpd, anonymous and read-only
K = served("k")
BODY = hostile.BODY


def fetch(remote, *extra, host=P):
    return ["-g", "-r", remote, "-l", "o", *extra, *host]


# id: (applet, args, rc, expected local file (None: none, ...: any), stderr part)
CASES = {
    "fetch": ("ftpget", fetch("dir/sub/f"), 0, served("dir/sub/f"), ""),
    "fetch_leading_slash": ("ftpget", fetch("/k"), 0, K, ""),
    "fetch_user": ("ftpget", fetch("k", "-u", "u", "-p", "pw"), 0, K, ""),
    "fetch_range": ("ftpget", fetch("k", "-b", "100", "-e", "10"), 0, K[100:110], ""),
    "fetch_suffix": ("ftpget", fetch("k", "-e", "10"), 0, K[-10:], ""),
    "fetch_open_range": ("ftpget", fetch("k", "-b", "990"), 0, K[990:], ""),
    "fetch_start_past_size": ("ftpget", fetch("k", "-b", "2000"), 242, None, ""),
    "fetch_gzip": ("ftpget", fetch("dir/sub/f", "-c"), 0, ("gzip", served("dir/sub/f")), ""),
    "fetch_ipv6": ("ftpget", fetch("k", host=["::1", "-P", "2121"]), 0, K, ""),
    "fetch_too_big": ("ftpget", fetch("k", "-m", "999"), 242, None, "ftpget: File too big\n\n"),
    "fetch_missing": ("ftpget", fetch("nonesuch"), 242, None,
                      "ftpget: unexpected server response to RETR: 550"),
    "fetch_empty": ("ftpget", fetch("empty"), 243, ..., ""),
    "fetch_missing_dir": ("ftpget", fetch("nodir/k"), 243, None,
                          "unexpected server response to CWD: 550"),
    "wrong_password": ("ftpget", fetch("k", "-u", "u", "-p", "nope"), 244, None,
                       "ftpget: unexpected server response to PASS: 530"),
    "refused": ("ftpget", fetch("k", host=["127.0.0.1", "-P", "2199"]), 241, None,
                "cannot connect to remote host"),
    "unresolved": ("ftpget", fetch("k", host=["nosuch.test", "-P", "2121"]), 241, None, ""),
    "injected": ("ftpget", fetch("a\r\nDELE k"), 243, None, "Usage: ftpget"),
    "bad_start": ("ftpget", fetch("k", "-b", "-1"), 243, None, "Usage: ftpget"),
    "no_local": ("ftpget", ["-g", "-r", "k", *P], 243, None, "Usage: ftpget"),
    # vsftpd
    "vsftpd_fetch": ("ftpget", fetch("dir/sub/f", host=V), 0, served("dir/sub/f"), ""),
    "vsftpd_range": ("ftpget", fetch("dir/sub/f", "-b", "5000", "-e", "60000", host=V), 0,
                     served("dir/sub/f")[5000:65000], ""),
    "vsftpd_suffix": ("ftpget", fetch("k", "-e", "10", host=V), 0, K[-10:], ""),
    "vsftpd_store_refused": ("ftpput", ["-r", "up/x", "-l", "@T@/ftp/k", *V], 242, ...,
                             "unexpected server response to STOR: 550"),
    # scripted peers
    "pasv_elsewhere": ("ftpget", fetch("x", "-u", "pasvlie", host=X), 0, BODY, ""),
    "long_reply_lines": ("ftpget", fetch("x", host=X), 0, BODY, ""),
    "range_cut_short": ("ftpget", fetch("x", "-u", "short", "-b", "0", "-e", "1000", host=X),
                        243, ..., ""),
    "suffix_rest": ("ftpget", fetch("x", "-e", "10", host=X), 0, BODY[-10:], ""),
    "size_over_max": ("ftpget", fetch("x", "-u", "size6", "-m", "5", host=X), 242, None,
                      "File too big"),
    "cwd_refused": ("ftpget", fetch("d/x", "-u", "cwd550", host=X), 243, None,
                    "ftpget: unexpected server response to CWD: 550 no such directory\n"),
    "pass_refused": ("ftpget", fetch("x", "-u", "pass530", host=X), 244, None,
                     "to PASS: 530 Login incorrect."),
    "blocking_server_range": ("ftpget", fetch("x", "-u", "blocker", "-b", "0", "-e", "1000",
                                              host=X), 0, (BODY * 100)[:1000], ""),
    # storing
    "store": ("ftpput", ["-r", "up/f2", "-l", "@T@/ftp/k", *P], 0, ..., ""),
    "store_by_ftpget_name": ("ftpget", ["-r", "up/f3", "-l", "@T@/ftp/k", *P], 0, ..., ""),
    "store_local_name": ("ftpput", ["-r", "up/", "-l", "@T@/ftp/log.txt", *P], 0, ..., ""),
    "store_missing_local": ("ftpput", ["-r", "up/f4", "-l", "@T@/nonesuch", *P], 242, ..., ""),
    "store_refused": ("ftpput", ["-u", "u", "-p", "pw", "-r", "up/sub/x", "-l", "@T@/ftp/k",
                                 *P], 243, ..., "CWD"),
}


def all_cases():
    cases = [{"id": cid, "applet": a, "args": args, "out": "o"}
             for cid, (a, args, *_r) in CASES.items()]
    cases.append({"id": "store_stdin", "applet": "ftpput", "stdin": b64(served("dir/sub/f")),
                  "args": ["-r", "up/s.bin", "-l", "-", *P]})
    cases.append({"id": "verbose", "applet": "ftpget",
                  "args": fetch("k", "-v", "-u", "u", "-p", "pw"), "out": "o"})
    cases.append({"id": "dns_name", "applet": "ftpget", "args": fetch(
        "k", host=["fw.test", "-P", "2121"]), "out": "o"})
    cases.append({"id": "progress_pty", "applet": "ftpget", "pty": True, "out": "o",
                  "args": fetch("dir/sub/f")})
    return cases


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    return run_world(tmp_path_factory.mktemp("ftp"), all_cases(), ["ftpd", "vsftpd", "hostile", "dns"])


@pytest.mark.parametrize("cid", CASES)
def test_case(world, cid):
    _, _, rc, want, err = CASES[cid]
    r = world["results"][cid]
    check_case(r, rc, want, err)


def peer_commands(r):
    return [s["data"] for s in r["seen"] if s["kind"] == "ftp"]


def test_dialogue_and_ranges(world):
    suffix = peer_commands(world["results"]["suffix_rest"])
    assert suffix[-5:] == ["SIZE x", "REST 2990", "RETR x", "ABOR", "QUIT"]
    pasv = peer_commands(world["results"]["pasv_elsewhere"])
    assert "RETR x" in pasv and pasv[-1] == "QUIT"
    blocker = world["results"]["blocking_server_range"]
    assert blocker["secs"] < 5
    assert peer_commands(blocker)[-2:] == ["ABOR", "QUIT"]
    big = peer_commands(world["results"]["size_over_max"])
    assert "SIZE x" in big and not any(c.startswith("RETR") for c in big)
    assert peer_commands(world["results"]["cwd_refused"])[-1] == "CWD d"
    assert world["results"]["injected"]["stdout"] == ""
    assert world["results"]["unresolved"]["stdout"] == "Please check your FTP URL! \n"


def test_stored_files(world):
    up = world["ftp_up"]
    assert up["f2"] == b64(served("k"))
    assert up["f3"] == b64(served("k"))
    assert up["log.txt"] == b64(served("log.txt"))
    assert up["s.bin"] == b64(served("dir/sub/f"))
    assert world["results"]["store_stdin"]["rc"] == 0
    assert "f4" not in up


def test_verbose_trace_leaves_out_the_password(world):
    r = world["results"]["verbose"]
    assert r["rc"] == 0
    assert "Connecting to 127.0.0.1 (127.0.0.1:2121)\n" in r["stdout"]
    assert "ftpget: cmd USER u\n" in r["stderr"]
    assert "ftpget: cmd PASS \n" in r["stderr"] and "pw" not in r["stderr"]
    assert "\n XFRDEBUG[ftp_receive 426] transsize=1000 g_lMaxTrans=-1 \n" in r["stdout"]


def test_dns_and_progress(world):
    r = world["results"]["dns_name"]
    assert r["rc"] == 0 and r["stdout"].startswith("The IP is [::1]\n")
    p = world["results"]["progress_pty"]
    assert p["rc"] == 0 and out_bytes(p) == served("dir/sub/f")
