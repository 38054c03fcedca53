"""sed's own rules: its messages and statuses, where it deliberately differs
from GNU sed, input and output edge cases, and in-place editing (including a
disk that fills up)."""
import os
import select
import shlex
import stat
import subprocess

import pytest

from obharness import applet, cmdline, native, ns_run


def sed(*args, input="", cwd=None):
    return applet("sed", *args, input=input, cwd=cwd)


@pytest.mark.parametrize("args,msg", [
    (["s/a/b"], "unmatched '/'"),
    (["s/a"], "unmatched '/'"),
    (["/abc"], "unmatched '/'"),
    (["\\%abc"], "unmatched '%'"),
    (["y/abc/"], "unmatched '/'"),
    (["s/[/]/x"], "unmatched '/'"),
    (["k"], "unsupported command k"),
    (["1,p"], "no address after comma"),
    (["1"], "missing command"),
    (["/x/!"], "missing command"),
    (["/x/{p"], "unterminated {"),
    (["{p;{p}"], "unterminated {"),
    (["-e", "{", "-e", "p"], "unterminated {"),
    (["s/a/b/x"], "bad option in substitution expression"),
    (["s"], "bad format in substitution expression"),
    (["1,2a foo"], "only a beginning address can be specified for edit commands"),
    (["1,2i foo"], "only a beginning address can be specified for edit commands"),
    (["1,2r f"], "command only uses one address"),
    (["1,2w f"], "command only uses one address"),
    (["w"], "empty filename"),
    (["s/a/b/w  "], "empty filename"),
    (["p;s/\\(/x/"], "xregcomp: "),
])
def test_script_errors(args, msg):
    # Script errors end sed before any input is read.
    r = sed(*args, input="a\n")
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode().startswith("sed: " + msg)


@pytest.mark.parametrize("args,inp,out,msg", [
    (["p;2bnone"], "a\nb\n", "a\na\nb\n", "can't find label for jump to 'none'"),
    (["s//x/"], "a\n", "", "no previous regexp"),
    (["2{//p}"], "a\nb\n", "a\n", "no previous regexp"),
])
def test_run_time_errors_keep_output(args, inp, out, msg):
    r = sed(*args, input=inp)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (1, out, f"sed: {msg}\n")


def test_missing_label_is_found_only_when_jumped():
    r = sed("-n", "/x/bnone;p", input="a\n")
    assert (r.returncode, r.stdout) == (0, b"a\n")


def test_unreadable_input_file_is_skipped_with_status_1(tmp_path):
    (tmp_path / "a").write_text("1\n")
    r = sed("p", "missing", "a", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"1\n1\n")
    assert r.stderr.decode().startswith("sed: can't open 'missing'")


def test_version_usage_and_i_without_file():
    r = sed("--version")
    assert (r.returncode, r.stdout) == (0, b"This is not GNU sed version 4.0\n")
    r = sed()
    assert r.returncode == 1 and b"Usage: sed " in r.stderr
    r = sed("-i", "p")
    assert (r.returncode, r.stderr) == (1, b"sed: -i requires an argument\n")


# (args, input, expected output): the rules where this sed is not GNU sed
@pytest.mark.parametrize("args,inp,out", [
    (["-n", "$="], "x\0y\n", "2\n"),                     # NUL ends a line
    (["s/y/Y/"], "x\0y\0", "x\0Y\0"),                    # and is written back
    (["s/o/0/2g"], "ooo\n", "000\n"),                    # Ng means g
    (["#note\np"], "a\n", "a\na\n"),                     # only "#n" alone is -n
    (["#n"], "a\n", ""),
    (["-e", "#n", "-e", "p"], "a\n", "a\n"),
    (["l"], "a\\b\n", "a\\b\n"),                         # l does nothing
    (["y/abc/xy/"], "abc\n", "xyc\n"),                   # unequal y strings pair up
    (["-r", "s|a\\|b|X|"], "a|b\n", "X\n"),              # escaped delimiter is literal
    (["s.a\\.b.X."], "axb\na.b\n", "axb\nX\n"),
    (["1a\\\n  x\\ty"], "a\n", "a\n  xty\n"),            # text: backslash quotes
    (["N"], "1\n2\n3\n", "1\n2\n"),                      # N at the end prints nothing
    (["$!N;n"], "1\n2\n3\n", "1\n2\n3\n"),
    (["-n", "4294967297p"], "a\n", ""),                  # 64-bit line numbers
    (["-n", "/a/,4294967296p"], "a\nb\n", "a\nb\n"),
    (["s/b*/x/2"], "abc\n", "axc\n"),
    (["s/a/x/;Tx;Tx;s/$/!/;:x"], "ab\n", "xb!\n"),     # T that does not jump keeps the flag
    (["x;$G"], "a\nb", "\na\nb"),                        # line ends stay with the line
    (["$a\\\nend"], "a", "a\nend\n"),
    (["i\\\nin"], "a", "in\na"),
    (["$c\\\nX"], "a", "X\n"),
    (["q"], "a", "a"),                                   # q keeps the missing line end
])
def test_own_rules(args, inp, out):
    r = sed(*args, input=inp)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, out, b"")


def test_script_file_lines_and_order(tmp_path):
    # -e texts come before -f files; a line ending in a backslash continues
    # the text of a, i and c on the next line.
    (tmp_path / "s").write_text("s/a/F/\n1a\\\nfirst\\\nsecond\n$i\\\nlast\n")
    r = sed("-f", "s", "-e", "s/a/E/", input="a\nb\n", cwd=tmp_path)
    assert r.stdout == b"E\nfirst\nsecond\nlast\nb\n"


def test_r_queues_file_lines(tmp_path):
    (tmp_path / "rf").write_bytes(b"y")  # no final line feed
    r = sed("r rf", input="a\nb", cwd=tmp_path)
    assert r.stdout == b"a\ny\nb\ny\n"
    r = sed("r missing", input="a\n", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"a\n")


def test_stdin_dash_restarts_line_numbers(tmp_path):
    (tmp_path / "f1").write_text("1\n2\n")
    (tmp_path / "f2").write_text("x\ny\nz\n")
    r = sed("-n", "$=", "f1", "-", "f2", input="s\n", cwd=tmp_path)
    assert r.stdout == b"3\n3\n"


def test_last_line_is_found_across_files(tmp_path):
    # $ looks ahead past empty and unreadable files.
    (tmp_path / "a").write_text("1\n2\n")
    (tmp_path / "b").write_text("")
    r = sed("-n", "$p;$=", "a", "b", "missing", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"2\n2\n")


def test_long_line():
    line = ("ab" * 1500000) + "\n"
    r = sed("s/a/xy/g;s/$/E/", input=line)
    assert r.stdout.decode() == line[:-1].replace("a", "xy") + "E\n"


def test_write_error_status_4():
    with open("/dev/full", "wb") as full:
        r = subprocess.run(cmdline("omnibin", ["p"], argv0="sed"), input=b"a\n",
                           stdout=full, stderr=subprocess.PIPE, timeout=30)
    assert r.returncode == 4
    assert r.stderr.startswith(b"sed: write error")


# ---------------------------------------------------------------- -i


def test_in_place_each_file_alone(tmp_path):
    for n in ("a", "b"):
        (tmp_path / n).write_text(f"{n}1\n{n}2\n{n}3\n")
    r = sed("-i", "1d;$s/$/!/;/2/,/nomatch/s/^/>/", "a", "missing", "b", cwd=tmp_path)
    assert r.returncode == 1
    assert (tmp_path / "a").read_text() == ">a2\n>a3!\n"
    assert (tmp_path / "b").read_text() == ">b2\n>b3!\n"
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]


def test_in_place_keeps_mode_and_owner(tmp_path):
    f = tmp_path / "f"
    f.write_text("a\n")
    f.chmod(0o444)
    if os.geteuid() == 0:
        os.chown(f, 1234, 5678)
    r = sed("-i", "s/a/b/", "f", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    st = f.stat()
    assert f.read_text() == "b\n"
    assert stat.S_IMODE(st.st_mode) == 0o444
    if os.geteuid() == 0:
        assert (st.st_uid, st.st_gid) == (1234, 5678)


def test_in_place_quit_still_replaces(tmp_path):
    (tmp_path / "f").write_text("1\n2\n3\n")
    (tmp_path / "g").write_text("g\n")
    r = sed("-i", "2q", "f", "g", cwd=tmp_path)
    assert r.returncode == 0
    assert (tmp_path / "f").read_text() == "1\n2\n"
    assert (tmp_path / "g").read_text() == "g\n"


def test_in_place_refuses_non_regular(tmp_path):
    os.mkfifo(tmp_path / "p")
    r = sed("-i", "p", "p", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, b"sed: p: not a regular file\n")
    assert stat.S_ISFIFO(os.lstat(tmp_path / "p").st_mode)


def test_in_place_run_time_error_leaves_file(tmp_path):
    (tmp_path / "f").write_text("a\nb\n")
    r = sed("-i", "2bnowhere", "f", cwd=tmp_path)
    assert r.returncode == 1
    assert (tmp_path / "f").read_text() == "a\nb\n"
    assert os.listdir(tmp_path) == ["f"]


@pytest.mark.native_only
def test_in_place_full_disk_keeps_original(tmp_path):
    # A 64 KiB tmpfs in a private mount namespace; the edit needs more.
    orig = "".join(f"line {i} aaaaaaaaaa\n" for i in range(1500)).encode()
    (tmp_path / "orig").write_bytes(orig)
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    sed_cmd = shlex.join(cmdline("omnibin", ["-i", "s/a/aaaaaaaa/g", "f"], argv0="sed"))
    script = f"""
        set -e
        mount -t tmpfs -o size=64k tmpfs {mnt}
        cp {tmp_path}/orig {mnt}/f
        cd {mnt}
        set +e
        {sed_cmd}
        echo "status=$?"
        cmp {mnt}/f {tmp_path}/orig && echo intact
        ls -A {mnt}
    """
    r = ns_run(script, timeout=60)
    out = r.stdout.decode().split()
    assert r.returncode == 0, r.stderr
    assert out == ["status=4", "intact", "f"], r.stderr
    assert b"sed: write error: No space left on device" in r.stderr


@pytest.mark.native_only
def test_in_place_read_error_keeps_original(tmp_path):
    # A regular file whose read fails (the process memory file of the shell,
    # bound over f): the partly edited copy must not replace it.
    sed_cmd = shlex.join(cmdline("omnibin", ["-i", "s/a/b/", "f"], argv0="sed"))
    script = f"""
        set -e
        cd {tmp_path}
        touch f
        mount --bind /proc/$$/mem f
        set +e
        {sed_cmd}
        echo "status=$?"
        ls -A
    """
    r = ns_run(script, timeout=60)
    assert r.stdout.decode().split() == ["status=1", "f"], r.stderr
    assert r.stderr == b"sed: read error: f: Input/output error\n"


@pytest.mark.native_only
def test_in_place_temp_file_cannot_be_made(tmp_path):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    sed_cmd = shlex.join(cmdline("omnibin", ["-i", "s/a/b/", "f"], argv0="sed"))
    script = f"""
        set -e
        mount -t tmpfs -o size=64k tmpfs {mnt}
        echo a > {mnt}/f
        mount -o remount,ro {mnt}
        cd {mnt}
        set +e
        {sed_cmd}
        echo "status=$?"
        cat f
    """
    r = ns_run(script, timeout=60)
    assert r.stdout.decode().split() == ["status=1", "a"], r.stderr
    assert r.stderr.decode().startswith("sed: cannot create temp file fXXXXXX"), r.stderr


def test_output_goes_out_before_waiting_for_input():
    # A line at a time through a pipe: each answer comes before the next
    # line is sent.
    p = subprocess.Popen(cmdline("omnibin", ["s/a/b/"], argv0="sed"),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        for line in (b"a1\n", b"a2\n"):
            p.stdin.write(line)
            p.stdin.flush()
            ready, _, _ = select.select([p.stdout], [], [], 20)
            assert ready
            assert p.stdout.read1(100) == b"b" + line[1:]
    finally:
        p.stdin.close()
        p.wait(timeout=20)
