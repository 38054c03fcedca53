"""Redirections: every form, descriptors saved and restored (none left open),
noclobber, "<>" without truncation, here-documents through pipes, and
output to a full disk."""
import os

import pytest

AGREE = [
    "printf a >f; printf b >>f; cat f; cat <f; printf '\\n'",
    "printf data >f; exec 3<>f; cat f; printf '[%s]' $?",
    "exec 3>f; printf x >&3; exec 3>&-; cat f",
    "exec 4>&1; exec >f; printf hidden; exec >&4; cat f",
    "{ printf out; printf err >&2; } 2>&1 >/dev/null | tr a-z A-Z",
    "printf a 1>&2 2>/dev/null",
    "cat <<EOF\nline $((1+2))\nEOF\n",
    "cat <<'EOF'\nline $((1+2))\nEOF\n",
    "cat <<-EOF\n\tindented\n\tEOF\n",
    "cat <<A; cat <<B\none\nA\ntwo\nB\n",
    "f() { cat; }; f <<EOF\nin function\nEOF\n",
    "while read l; do printf '[%s]' \"$l\"; done <<EOF\na\nb\nEOF",
    "cat 0<&- 2>/dev/null; printf '[%s]' $?",
    "{ printf inner; } >f; cat f",
    "for i in 1 2; do printf $i; done >f; cat f",
    "if true; then printf t; fi >f; cat f",
    "(printf sub) >f; cat f",
    "printf a >f; : >f; wc -c <f",
]


@pytest.mark.parametrize("snippet", AGREE)
def test_agrees_with_bash(shell, snippet, tmp_path):
    shell.agree(snippet, cwd=str(tmp_path))


def test_no_descriptor_left_open(shell, tmp_path):
    # each command's redirections are undone; an fd that was closed is closed again
    script = "true 5>f; true 3>&1; : 7<f; { :; } 8>f; f() { :; }; f 6>f; ls /proc/$$/fd; :"
    r = shell.run(script, cwd=str(tmp_path))
    fds = r.stdout.decode().split()
    assert not set(fds) & {"3", "5", "6", "7", "8"}, fds
    assert all(int(f) < 10 for f in fds), fds


def test_read_write_keeps_data(shell, tmp_path):
    (tmp_path / "f").write_text("data")
    r = shell.run("exec 3<>f; printf X >&3", cwd=str(tmp_path))
    assert r.returncode == 0
    assert (tmp_path / "f").read_text() == "Xata"


def test_noclobber(shell, tmp_path):
    r = shell.run("set -C; printf a >e; printf b >e; printf 'rc=%s\\n' $?; printf c >|e; "
                  "printf x >/dev/null && printf 'ok\\n'; cat e", cwd=str(tmp_path))
    assert r.stdout == b"rc=2\nok\nc"
    assert r.stderr == b"sh: line 1: cannot create e: File exists\n"


@pytest.mark.parametrize("snippet,err", [
    ("cat <nofile", "sh: line 1: cannot open nofile: no such file\n"),
    ("printf x >nodir/f", "sh: line 1: cannot create nodir/f: nonexistent directory\n"),
    ("printf x >&5", "sh: line 1: 5: Bad file descriptor\n"),
    ("printf x >&10", "sh: line 1: syntax error: Bad fd number\n"),
    ("x=; printf x >&$x", "sh: line 1: redir error\n"),
])
def test_messages_and_status_two(shell, tmp_path, snippet, err):
    r = shell.run(snippet + "; printf '[%s]' $?", cwd=str(tmp_path))
    assert (r.stdout, r.stderr.decode()) == (b"[2]", err)


def test_special_builtin_redirection_failure_is_fatal(shell, tmp_path):
    r = shell.run(": >nodir/f; printf no", cwd=str(tmp_path))
    assert (r.stdout, r.returncode) == (b"", 2)
    r = shell.run("command : >nodir/f; printf '[%s]' $?", cwd=str(tmp_path))
    assert (r.stdout, r.returncode) == (b"[2]", 0)


@pytest.mark.parametrize("size", [0, 4095, 4096, 4097, 1 << 20])
@pytest.mark.parametrize("quoted", [True, False])
def test_here_documents_of_every_size(shell, tmp_path, size, quoted):
    body = ("x" * 63 + "\n") * (size // 64) + "y" * (size % 64)
    delim = "'EOF'" if quoted else "EOF"
    (tmp_path / "hd.sh").write_text("cat <<%s | wc -c\n%s\nEOF\n" % (delim, body))
    r = shell.run(None, "hd.sh", cwd=str(tmp_path), options=())
    assert r.stdout.decode().strip() == str(len(body) + 1), r.stderr


def test_large_here_document_into_short_reader(shell, tmp_path):
    body = "z" * 200000
    (tmp_path / "hd.sh").write_text(
        "i=0; while [ $i -lt 20 ]; do cat <<EOF | head -c1\n%s\nEOF\ni=$((i+1)); done; "
        "sleep 0.2; ps -o stat= --ppid $$ | grep -c Z\n" % body)
    r = shell.run(None, "hd.sh", cwd=str(tmp_path), options=(), timeout=60)
    out = r.stdout.decode()
    assert out.startswith("z" * 20), out[:80]
    assert int(out[20:].strip() or 0) <= 1


def test_full_disk_reports_failure(shell):
    r = shell.run("printf abc >/dev/full; printf '[%s]' $?; pwd >/dev/full; printf '[%s]' $?")
    assert r.stdout == b"[1][1]"


def test_exec_redirections_stay(shell, tmp_path):
    r = shell.run("exec 3>f4; printf three >&3; exec >out; printf later", cwd=str(tmp_path))
    assert r.returncode == 0
    assert (tmp_path / "f4").read_text() == "three"
    assert (tmp_path / "out").read_text() == "later"
