"""Outside checks of the shell's own texts and of the places where it differs
from bash on purpose: exact stdout, stderr and status of one snippet a row
(run with $0 "sh"), then bad input, memory on large input, a login shell's
profiles, the project's own shell command lines, and job control on a pty."""
import os
import subprocess
import time

import pytest

import obharness
from conftest import base_env

E79 = "E" * 79
E80 = "E" * 80

# (snippet, stdout, stderr, status)
GOLDEN = [
    # syntax errors
    ("if true; fi", "", 'sh: line 1: syntax error: "fi" unexpected (expecting "then")\n', 2),
    ("! ! true", "", 'sh: line 1: syntax error: "!" unexpected\n', 2),
    ("set() { :; }", "", "sh: line 1: syntax error: Bad function name\n", 2),
    ("for 1 in a; do :; done", "", "sh: line 1: syntax error: Bad for loop variable\n", 2),
    ("echo ${x", "", "sh: line 1: syntax error: Missing '}'\n", 2),
    ('echo "a', "", "sh: line 1: syntax error: Unterminated quoted string\n", 2),
    ("echo 'a", "", "sh: line 1: syntax error: Unterminated quoted string\n", 2),
    ("echo $((1", "", "sh: line 1: syntax error: Missing '))'\n", 2),
    ("echo `a", "", "sh: line 1: syntax error: EOF in backquote substitution\n", 2),
    ("echo $(a", "", 'sh: line 1: syntax error: end of file unexpected (expecting ")")\n', 2),
    ("echo ${x!}", "", "sh: line 1: syntax error: Bad substitution\n", 2),
    ("if true; then", "", "sh: line 1: syntax error: end of file unexpected\n", 2),
    ("case x in", "", 'sh: line 1: syntax error: end of file unexpected (expecting ")")\n', 2),
    ("printf a |", "", "sh: line 1: syntax error: end of file unexpected\n", 2),
    ("cat <<%s\nhi\n%s\n" % (E79, E79), "hi\n", "", 0),
    ("cat <<%s\nhi\n%s\n" % (E80, E80), "",
     "sh: line 1: syntax error: Illegal eof marker for << redirection\n", 2),
    ("printf a\n\n(\n", "a", "sh: line 4: syntax error: end of file unexpected\n", 2),
    # a delimiter on a last line without a newline does not end the body
    ("cat <<E\ndoc\nE", "doc\nE", "", 0),
    # deliberate differences from bash
    ("set -- a b c d e f g h i j k; printf '[%s]' $10 ${10}", "[j][j]", "", 0),
    ("f(){ :; }; y=3 f; printf '[%s]' \"$y\"", "[3]", "", 0),
    ("for i in 1; do break 0; done; printf no", "", "sh: break: line 1: Illegal number: 0\n", 2),
    ("set -- a; shift 3; printf no", "", "sh: shift: line 1: can't shift that many\n", 2),
    ("echo ${x?}", "", "sh: line 1: x: parameter not set\n", 2),
    ("f() printf hi; f", "hi", "", 0),
    ("set -e; x=$(false; printf in); printf '[%s]' \"$x\"", "[in]", "", 0),
    ("set -e; (false); printf after", "after", "", 0),
    ("printf x >&5; printf '[%s]' $?", "[2]", "sh: line 1: 5: Bad file descriptor\n", 0),
    ("exec /nonexistent", "", "sh: exec: line 1: /nonexistent: not found\n", 2),
    ("getopts a o -a; printf '%s[%s]' \"${OPTARG+set}\" \"$OPTARG\"", "set[]", "", 0),
    ("read", "", "sh: read: line 1: arg count\n", 2),
    ("ulimit -f unlimitedXYZ; ulimit -f", "unlimited\n", "", 0),
    ("type nosuch", "nosuch: not found\n", "", 127),
    ("x=\"it's\"; export x; export -p | grep ' x='", "export x='it'\"'\"'s'\n", "", 0),
    ("x=\"it's\"; set | grep '^x='", "x='it'\"'\"'s'\n", "", 0),
    ("x=1; readonly x; readonly -p | grep x=", "readonly x='1'\n", "", 0),
    ("trap 'echo it'\\''s' INT; trap 'x' 0; trap; trap - 0",
     "trap -- 'x' EXIT\ntrap -- 'echo it'\"'\"'s' INT\n", "", 0),
    ("set -x; printf '%s\\n' \"a b\" >/dev/null; y=1", "", "+ printf %s\\n a b\n+ y=1\n", 0),
    ("unset x; printf '[%s]' ${x=~}", "[~]", "", 0),
    ("echo ${x/a/b}", "", "sh: line 1: syntax error: Bad substitution\n", 2),
    ("echo ${x:1}", "", "sh: line 1: syntax error: Bad substitution\n", 2),
    ("echo ${#:-x}", "", "sh: line 1: syntax error: Bad substitution\n", 2),
    ("x=ab; printf '[%s]' ${x:}", "[ab]", "", 0),
    ("redir() { printf x; }; redir >/nonexistent/f; printf '[%s]' $?", "[2]",
     "sh: line 1: cannot create /nonexistent/f: nonexistent directory\n", 0),
    ("cat </nonexistent; printf '[%s]' $?", "[2]",
     "sh: line 1: cannot open /nonexistent: no such file\n", 0),
    ("printf a >f; set -C; printf b >f; printf '[%s]' $?; printf c >|f; cat f", "[2]c",
     "sh: line 1: cannot create f: File exists\n", 0),
    ("x=1; readonly x; x=2; printf no", "", "sh: line 1: x: is read only\n", 2),
    ("alias ll='ls -l'; command -v ll; printf '[%s]' $?", "alias ll='ls -l'[0]", "", 0),
    ("command -v nosuch; printf '[%s]' $?", "[127]", "", 0),
    ("command -v; printf '[%s]' $?", "[0]", "", 0),
    ("f() { return 3; }; for i in 1 2; do f() { break; }; f; printf '[%s]' $i; done; printf end",
     "end", "", 0),
    ("set -eu; printf '[%s]' \"$-\"", "[ue]", "", 0),
    # this shell's own order and values where bash differs
    ("x=5; x=$((x*2)) y=$x; printf '[%s]' $x $y", "[10][5]", "", 0),
    ("x=3; printf '[%s]' $((x+=x*=2)) $x", "[12][12]", "", 0),
    # unquoted $* stays one field per parameter with an empty IFS (mended, as bash)
    ("set -- a b; IFS=; printf '[%s]' \"$*\" $*", "[ab][a][b]", "", 0),
    ("set -- a b c; printf '[%s]' \"${#@}\" \"${#*}\"", "[5][5]", "", 0),
    ("f() { local x; printf '[%s]' \"${x-unset}\"; }; x=outer; f", "[outer]", "", 0),
    ("f() { getopts x o; printf '[%s%s]' \"$o\" $OPTIND; }; f -x; f -x", "[x2][x2]", "", 0),
    ("f() { :; }; type f", "f is a shell function\n", "", 0),
    ("printf '[%s]' $((1 << 31)) $((2147483647 * 2))", "[-2147483648][-2]", "", 0),
    ("mkdir d; cd d; : >.h; printf '[%s]' .*", "[.][..][.h]", "", 0),
    ("set -x; x=1 y=\"a b\" true c \"d e\"; f() { :; }; f 1; PS4=\"> \"; true $((1+1)); "
     "for i in 1; do :; done; { :; } >/dev/null; set +x", "",
     "+ x=1 y=a b true c d e\n+ f 1\n+ :\n+ PS4=> \n> true 2\n> :\n> :\n> set +x\n", 0),
    ("set -x; x=$(true)", "", "+ true\n+ x=\n", 0),
    ("x=1 command eval 'printf \"[%s]\" $x'; printf '[%s]' \"${x-u}\"", "[][u]", "", 0),
    # without job control a job keeps no command text
    ("(exit 3) & wait; jobs", "[1] + Done(3)%s\n" % (" " * 19), "", 0),
    ("sleep 3 >/dev/null 2>&1 & sleep 3 >/dev/null 2>&1 | cat & jobs", "[2] + Running%s | \n[1] - Running%s\n" % (" " * 19, " " * 19), "", 0),
    ("false; eval ''; printf '[%s]' $?; false; eval; printf '[%s]' $?", "[1][1]", "", 0),
    ("set -- -ab; getopts ab o; printf '[%s]' \"$o\" $OPTIND", "[a][2]", "", 0),
    ("printf 'a:b::\\n' | { IFS=: read a b; printf '[%s]' \"$a\" \"$b\"; }", "[a][b]", "", 0),
    ("shift; printf no", "", "sh: shift: line 1: can't shift that many\n", 2),
    ("trap 'printf t; trap' EXIT", "t", "", 0),
    ("printf 'return 3\\nprintf no\\n' >s; . ./s; printf '[%s]' $?", "[3]", "", 0),
    ("trap a int; trap b TERM; trap c SIGhup; trap d 0; trap e exit; trap; trap - 0",
     "trap -- 'e' EXIT\ntrap -- 'c' HUP\ntrap -- 'a' INT\ntrap -- 'b' TERM\n", "", 0),
    ("trap a 0 HUP; trap HUP; trap '' usr2; trap; trap - 0", "trap -- 'a' EXIT\ntrap -- '' USR2\n", "", 0),
    # redirection targets: one field, no splitting or globbing; duplications take one digit
    ("f='a b'; printf x > $f; : > m1; printf w > m*; ls", "a b\nm*\nm1\n", "", 0),
    ("d=10; printf q >&$d; printf '[%s]' $?", "[2]", "sh: line 1: syntax error: Bad fd number\n", 0),
    ("d=; printf q >&$d; printf '[%s]' $?", "[2]", "sh: line 1: redir error\n", 0),
    ("d='1 2'; printf q >&$d; printf '[%s]' $?", "q[0]", "", 0),
    # inside double quotes a single quote is an ordinary character, also in a pattern
    ("v=a; printf '[%s]' \"${v#'a'}\" \"${v#a}\"", "[a][]", "", 0),
    # case and for set the status to 0 before their bodies run
    ("false; case a in a) printf '[%s]' $?;; esac; false; for i in 1; do printf '[%s]' $?; done", "[0][0]", "", 0),
    # parameter messages
    ("x=; echo ${x:?}", "", "sh: line 1: x: parameter not set or null\n", 2),
    ("echo ${x:?boom}", "", "sh: line 1: x: boom\n", 2),
    (": ${1=a}", "", "sh: line 1: 1: bad variable name\n", 2),
    ("set -u; echo $nope", "", "sh: line 1: nope: parameter not set\n", 2),
    ("set -u; echo ${4294967297}", "", "sh: line 1: 4294967297: parameter not set\n", 2),
    ("set -- a; printf '[%s]' \"${4294967297-unset}\" \"$4294967297\"", "[unset][]", "", 0),
    # arithmetic: 32-bit values and this shell's errors
    ("printf '[%s]' $((1<<33)) $((2147483647+1)) $(((-2147483647-1)/-1)) $(((-2147483647-1)%-1))",
     "[2][-2147483648][-2147483648][0]", "", 0),
    ("printf '[%s]' $((2147483648)) $((-2147483648)) $((2**3**2))", "[2147483647][-2147483647][512]",
     "", 0),
    ("y=0; : $((0&&(y=1))); printf '[%s]' $y", "[1]", "", 0),
    ("echo $((2**-1))", "", "sh: line 1: exponent less than 0\n", 2),
    ("echo $((1/0))", "", "sh: line 1: divide by zero\n", 2),
    ("echo $((1 ? 2 : 1/0))", "", "sh: line 1: divide by zero\n", 2),
    ("echo $((1 +))", "", "sh: line 1: syntax error: 1 +\n", 2),
    ("echo $((5=3))", "", "sh: line 1: syntax error: 5=3\n", 2),
    ("echo $((--1))", "", "sh: line 1: syntax error: --1\n", 2),
    ("x=x; echo $((x))", "", "sh: line 1: expression recursion loop detected\n", 2),
    ("i=1; while :; do eval \"v$i=v$((i+1))\"; i=$((i+1)); case $i in 3000) break;; esac; done; echo $((v1))", "",
     "sh: line 1: expression recursion loop detected\n", 2),
    ("let", "", "sh: let: line 1: expression expected\n", 2),
    ("echo $((08))", "", "sh: line 1: syntax error: 08\n", 2),
    ("echo $((a b))", "", "sh: line 1: syntax error: a b\n", 2),
    ("readonly r=1; : $((r=2))", "", "sh: line 1: r: is read only\n", 2),
    ("readonly r=1; for r in a; do :; done", "", "sh: line 1: r: is read only\n", 2),
    ("readonly r=1; read r <<E\nx\nE\n", "", "sh: read: line 1: r: is read only\n", 2),
    ("readonly r=1; let r=3", "", "sh: let: line 1: r: is read only\n", 2),
    # builtins' numbers and messages
    ("set -- a b c; shift 4294967297; printf no", "",
     "sh: shift: line 1: Illegal number: 4294967297\n", 2),
    ("ulimit -f 99999999999999999999", "", "sh: ulimit: line 1: bad number\n", 2),
    ("cd /nonexistent; printf '[%s]' $?", "[2]", "sh: cd: line 1: can't cd to /nonexistent\n", 0),
    ("kill -l FOO; printf '[%s]' $?", "[1]", "sh: unknown signal 'FOO'\n", 0),
    ("kill -l | head -1", "HUP\n", "", 0),
    ("trap x 128", "", "sh: trap: line 1: 128: bad trap\n", 2),
    ("trap x SIGFOO", "", "sh: trap: line 1: SIGFOO: bad trap\n", 2),
    ("jobs %9", "", "sh: jobs: line 1: No such job: %9\n", 2),
    ("unalias nosuch; printf '[%s]' $?", "[1]", "unalias: nosuch not found\n", 0),
    ("printf '#!/nonexistent/interp\\n' >s; chmod +x s; ./s; printf '[%s]' $?", "[127]",
     "sh: line 1: ./s: not found\n", 0),
]


@pytest.mark.parametrize("snippet,out,err,status", GOLDEN)
def test_golden(shell, snippet, out, err, status, tmp_path):
    r = shell.run(snippet, cwd=str(tmp_path))
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (out, err, status), snippet


def test_sleep_fg_outside_job_control(shell):
    r = shell.run("sleep 0.1 & fg %1")
    assert (r.stderr, r.returncode) == (b"sh: fg: line 1: job %1 not created under job control\n", 2)


# Bad input: each gives its syntax error (or runs) and never crashes.
BAD = [
    (b"echo a\0b\n", b"ab\n", b"", 0),
    (b"printf '%s' \x81\x82\x83\x84\x85\x86\x87\x88 | od -An -tx1\n",
     b" 81 82 83 84 85 86 87 88\n", b"", 0),
    (b"case \x81\x88 in \x81\x88) echo m;; esac; x=\x88*; echo \"$x\" $x\n", b"m\n\x88* \x88*\n", b"", 0),
    (b"cat <<'E'\n\x81\x88\nE\ncat <<E\n\x81\x88\nE\n", b"\x81\x88\n\x81\x88\n", b"", 0),
    (b"echo last", b"last\n", b"", 0),
    (b"echo \"abc\n", b"", b"s.sh: line 1: syntax error: Unterminated quoted string\n", 2),
    (b"cat <<E\nabc", b"abc", b"", 0),
    (b"echo one\nfi\necho two\n", b"one\n", b"s.sh: line 2: syntax error: \"fi\" unexpected\n", 2),
]


@pytest.mark.parametrize("text,out,err,status", BAD)
def test_bad_script_input(shell, tmp_path, text, out, err, status):
    (tmp_path / "s.sh").write_bytes(text)
    r = shell.run(None, "s.sh", cwd=str(tmp_path), options=())
    assert (r.stdout, r.stderr, r.returncode) == (out, err, status)


@pytest.mark.parametrize("text", ids=["parens", "cmdsub", "braces", "arith"], argvalues=[
    "(" * 100000 + "true" + ")" * 100000,
    "echo $(" * 100000 + "true" + ")" * 100000,
    "{ " * 100000 + "true;" + " }" * 100000,
    "x=$((" + "(" * 100000 + "1" + ")" * 100000 + ")); echo $x",
])
def test_deep_nesting_is_an_error_not_a_crash(shell, tmp_path, text):
    (tmp_path / "n.sh").write_text(text + "\n")
    r = shell.run(None, "n.sh", cwd=str(tmp_path), options=())
    assert r.returncode in (0, 2), r.returncode
    if r.returncode == 2:
        assert r.stderr.startswith(b"n.sh: line 1: syntax error: "), r.stderr


SANITIZED = os.environ.get("OB_SANITIZE") in ("1", "ON", "TRUE")


def max_rss_kib(cmd, cwd):
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, cwd=cwd, capture_output=True,
                       timeout=120, env=base_env(cmd[0]))
    return r, int(r.stderr.split()[-1])


@pytest.mark.native_only
def test_ten_megabyte_line_and_large_here_document(shell, tmp_path):
    (tmp_path / "l.sh").write_text("x=" + "a" * 10000000 + "; printf '%s' ${#x}\n")
    r = shell.run(None, "l.sh", cwd=str(tmp_path), options=())
    assert (r.stdout, r.returncode) == (b"10000000", 0)
    # a 30 MB body: memory stays within a small multiple of the body
    with open(tmp_path / "h.sh", "w") as f:
        f.write("x=y\ncat <<EOF | wc -c\n")
        line = "a line of the document with $x in it\n"
        for _ in range(30000000 // len(line)):
            f.write(line)
        f.write("EOF\n")
    r, rss = max_rss_kib([shell.sh, "h.sh"], str(tmp_path))
    n = 30000000 // len(line)
    assert r.stdout.strip() == str(n * (len(line) - 1)).encode(), r.stderr
    if not SANITIZED:  # the sanitizers' shadow memory and quarantine
        assert rss < 3 * 30000000 // 1024, rss


@pytest.mark.native_only
def test_long_loop_keeps_memory_flat(shell, tmp_path):
    loop = ("i=0; f() { local v=$1; x=${v%%?}b; }; while :; do f $i; y=\"$x $i\"; set -- $y;"
            " : $((i+=1)); case $i in N) break;; esac; done 2>/dev/null </dev/null; printf '%s' $i")
    rs = []
    for n in (2000, 40000):
        r, rss = max_rss_kib([shell.sh, "-c", loop.replace("N", str(n))], str(tmp_path))
        assert r.stdout.endswith(str(n).encode()), r.stderr
        rs.append(rss)
    if not SANITIZED:
        assert rs[1] < rs[0] + 512, rs


@pytest.mark.native_only
def test_login_shell_reads_home_profile_only(shell, tmp_path):
    """Decision 10: $HOME/.profile, never .profile of the current directory."""
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "etcprofile").write_text("echo P1\n")
    (home / ".profile").write_text("echo P2; fi_not_a_command() { :; }\n")
    (tmp_path / ".profile").write_text("echo DOT\n")
    inner = ('mount --bind "$1/etcprofile" /etc/profile && cd "$1" && '
             'env -i HOME="$1/home" PATH=/usr/bin:/bin "$SH" -l -c "echo C" && '
             'env -i HOME= PATH=/usr/bin:/bin "$SH" -l -c "echo C2" && '
             'env -i HOME="$1/home" PATH=/usr/bin:/bin /usr/bin/bash -c \'exec -a -sh "$0" -c "echo C3"\' "$SH"')
    cmd = obharness.ns_cmd(["/usr/bin/bash", "-c", 'SH=$0; ' + inner, shell.sh, str(tmp_path)])
    r = subprocess.run(cmd, capture_output=True, timeout=30, env=base_env(shell.sh))
    assert (r.stdout, r.returncode) == (b"P1\nP2\nC\nP1\nC2\nP1\nP2\nC3\n", 0), r.stderr


def test_project_shell_command_lines(shell, tmp_path):
    """linetool's command lines and ferryd's kind of write hook, through our sh
    as system(3) would run them, give what bash gives."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "wan").write_text('#!/bin/sh\necho "wan: $*"\nexit 3\n')
    (bindir / "wan").chmod(0o755)
    (tmp_path / "res.txt").write_text("Line state: up\nrate 1024")
    hook = tmp_path / "hook"
    hook.write_text('#!/bin/sh\necho "$0 $1 uid=$(id -u)" >> "%s/hook.log"\n'
                    'ls -l /proc/$$/fd | sed -n \'s/.* \\([0-9]*\\) -> \\(.*\\)/fd \\1 \\2/p\' | '
                    'grep -c "hook$" >> "%s/hook.log"\n' % (tmp_path, tmp_path))
    hook.chmod(0o755)
    lines = ["cat %s/res.txt" % tmp_path, "cat /nonexistent/linetool_result.txt",
             "wan ghs set annex b", "wan ghs set std manual 1 0 1 0 0",
             "%s /usb1_1/f" % hook, "cat %s/hook.log" % tmp_path]
    env = dict(base_env(shell.sh), PATH="%s:/usr/bin:/bin" % bindir)
    got = {}
    for name, argv in (("bash", ["/usr/bin/bash", "--posix", "-c"]), ("ours", [shell.sh, "-c"])):
        (tmp_path / "hook.log").write_text("")
        got[name] = [subprocess.run(argv + [c], capture_output=True, timeout=10, env=env,
                                    cwd=str(tmp_path)) for c in lines]
    for c, a, b in zip(lines, got["bash"], got["ours"]):
        assert (b.stdout, b.returncode) == (a.stdout, a.returncode), c
    assert got["ours"][-1].stdout == b"%s/hook /usb1_1/f uid=%d\n1\n" % (str(tmp_path).encode(), os.getuid())


@pytest.mark.native_only
def test_job_control_session(pty_shell):
    import pexpect
    slow = 3 if SANITIZED else 1
    s = pty_shell(env={"PS1": None})
    s.expect(r"# ", timeout=10 * slow)

    def cmd(text, want):
        s.line(text)
        s.expect(want, timeout=10 * slow)
        s.expect(r"# ", timeout=10 * slow)
        return s.p.before

    def until(key, want, tries=20):
        # a key sent before the job holds the terminal reaches the shell, which ignores it: send again
        for _ in range(tries):
            s.send(key)
            try:
                s.expect(want, timeout=0.5 * slow)
                return
            except pexpect.TIMEOUT:
                pass
        raise AssertionError("no %r after %r" % (want, key))

    cmd("x=$(echo sub); echo \"[$x]\" \"[$(sleep 0.1; echo c)]\"", r"\r\n\[sub\] \[c\]\r\n")
    cmd("sleep 100 &", r"sleep 100 &\r\n")
    cmd("jobs", r"\[1\] \+ Running {19}sleep 100\r\n")
    cmd("if true; then sleep 50; fi &", r"fi &\r\n")
    cmd("jobs", r"\[2\] \+ Running {19}if true; then sleep 50; fi\r\n\[1\] - Running {19}sleep 100\r\n")
    cmd("kill %1 %2", r"kill %1 %2\r\n")
    until("\r", r"\[2\] \+ Terminated {16}if true; then sleep 50; fi\r\n")
    s.expect(r"# ", timeout=10 * slow)
    s.line("sleep 60")
    s.expect(r"sleep 60\r\n")
    until("\x1a", r"\[1\] \+ Stopped {19}sleep 60\r\n")
    s.expect(r"# ", timeout=10 * slow)
    cmd("bg", r"\[1\] sleep 60\r\n")
    s.line("fg")
    s.expect(r"fg\r\nsleep 60\r\n", timeout=10 * slow)
    until("\x03", r"# ")
    cmd("echo st=$?", r"st=130\r\n")
    s.line("sleep 30")
    s.expect(r"sleep 30\r\n")
    until("\x03", r"# ")
    cmd("echo st=$?", r"st=130\r\n")
    cmd("sleep 0.2 &", r"&\r\n")
    until("\r", r"\[1\] \+ Done {22}sleep 0.2\r\n")
    s.expect(r"# ", timeout=10 * slow)
    s.line("sleep 30")
    s.expect(r"sleep 30\r\n")
    until("\x1a", r"Stopped")
    s.expect(r"# ", timeout=10 * slow)
    cmd("exit", r"You have stopped jobs.\r\n")
    s.line("exit")
    s.expect(pexpect.EOF, timeout=10 * slow)


@pytest.mark.native_only
def test_line_editor_history_and_completion(pty_shell, tmp_path):
    (tmp_path / "uniquefile.txt").write_text("content\n")
    s = pty_shell(env={"TERM": "xterm"}, cwd=str(tmp_path))
    s.expect(r"\$ ")
    s.line("echo one")
    s.expect(r"one\r\n\$ ")
    s.send("\x1b[A")          # Up recalls the last line
    s.expect(r"echo one")
    s.send("\r")
    s.expect(r"one\r\n\$ ")
    s.send("cat uniq\t")      # a file name completes
    s.expect(r"uniquefile\.txt ")
    s.send("\r")
    s.expect(r"content\r\n\$ ")
    s.send("ech\t")           # a command name completes
    s.expect(r"echo ")
    s.send("x\x1b[Dy\r")      # Left, insert
    s.expect(r"yx\r\n\$ ")
    s.send("abc\x03")         # ^C drops the line
    s.expect(r"\r\n\$ ")
    s.line("echo st=$?")
    s.expect(r"st=0\r\n\$ ")
