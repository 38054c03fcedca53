"""The parser and the input layer: what is accepted (against bash --posix),
the syntax errors with their texts and statuses, aliases, here-documents,
sh -n over a sample of the machine's scripts, and bad input (NUL bytes,
bytes 0x81-0x88, deep nesting, long lines)."""
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# A fixed sample of the "#!/bin/sh" scripts of a Debian machine (bench/shparse_corpus.sh
# runs the same comparison over all of them).
CORPUS = os.path.join(HERE, "fixtures", "parse", "corpus")

# Snippets that both shells run alike (stdout and status).
AGREE = [
    "x=1; printf '[%s]\\n' \"a\\$b\" 'c\\d' \"\\\"\" \\\\x \"${x:-\"a b\"}\" \"$(( (1+2)*3 ))\"",
    "cat <<E; cat <<'F'\n$HOME x \\$y \"q\" \\\\\nE\n$HOME y `z`\nF\n",
    "x=v; cat <<-E\n\t\t$x tab\n\tE\n",
    "x=$(cat <<E\nin $((1+1))\nE\n); printf '[%s]' \"$x\"",
    "printf '[%s]\\n' `echo \\`echo in\\``",
    "case x in (x) printf y;; esac",
    "case 'x y' in\n  x\\ y) printf m ;;\n  *) printf n ;;\nesac",
    "case a in b) ;; a|c) printf ac ;; esac",
    "if false; then printf a; elif true; then printf b; else printf c; fi",
    "for i in 1 2\ndo printf $i\ndone",
    "set -- a b; for i\ndo printf $i\ndone",
    "while false; do :; done; printf $?",
    "{ printf brace; } >/dev/null; printf after",
    "( printf sub ) | cat",
    "! false && printf neg",
    "printf a && printf b || printf c",
    "printf line \\\ncontinued",
    "printf '%s' \"multi\nline\" 'single\nquoted'",
    "printf '[%s]' $x#notcomment # comment",
    "printf a;printf b;",
    "printf $((\n1 +\n2))",
    "f() {\n  printf \"<%s>\" \"$1\"\n}\nf a; f \"b c\"",
    "x=`printf 'back \\`printf nested\\`'`; printf '[%s]' \"$x\"",
    "printf '[%s]' $(( $(printf 3) + 4 )) \"$( (printf sp) )\"",
    "printf '[%s]' a\\ b \"a\"'b'c \"$(printf '%s' \"x y\")\"",
    "alias p='printf \"<%s>\" ' w=world\np w\np p",
    "alias a='printf \"[%s]\" ' b=hello\na b",
    "alias x='unalias x\nprintf after'\nx\nx",
    "cat <<A; cat <<B\none\nA\ntwo\nB\n",
    "printf '%s\\n' \"$(cat <<'E'\n)\nE\n)\"",
    "x=1\n\n\n# only comments\n\nprintf $x",
    "f() { printf f; }; f() { printf g; }; f",
    "x=a; case $x in a) ;; esac; printf $?",
    "for i in a b; do case $i in a) continue;; esac; printf $i; done",
    "echo() { printf E; }; echo",
]


@pytest.mark.parametrize("snippet", AGREE)
def test_agrees_with_bash(shell, snippet):
    shell.agree(snippet)


# (snippet, stderr, status): syntax errors and the parser's deliberate
# differences from bash.
SYNTAX = [
    ("if true; fi", 'syntax error: "fi" unexpected (expecting "then")'),
    ("! ! true", 'syntax error: "!" unexpected'),
    ("set() { :; }", "syntax error: Bad function name"),
    ("for 1 in a; do :; done", "syntax error: Bad for loop variable"),
    ("for \"i\" in a; do :; done", "syntax error: Bad for loop variable"),
    ("echo ${x", "syntax error: Missing '}'"),
    ("echo \"a", "syntax error: Unterminated quoted string"),
    ("echo 'a", "syntax error: Unterminated quoted string"),
    ("echo $((1", "syntax error: Missing '))'"),
    ("echo `a", "syntax error: EOF in backquote substitution"),
    ("echo ${x!}", "syntax error: Bad substitution"),
    ("echo ${x/a/b}", "syntax error: Bad substitution"),
    ("echo ${x:1}", "syntax error: Bad substitution"),
    ("echo ${#:-x}", "syntax error: Bad substitution"),
    ("echo ${}", "syntax error: Bad substitution"),
    ("cat <<$x\nx\n", "syntax error: Illegal eof marker for << redirection"),
    ("cat <<''\n\n", "syntax error: Illegal eof marker for << redirection"),
    ("cat <<" + "d" * 80 + "\nx\n" + "d" * 80 + "\n", "syntax error: Illegal eof marker for << redirection"),
    ("echo a |", "syntax error: end of file unexpected"),
    ("(echo", 'syntax error: end of file unexpected (expecting ")")'),
    ("{ echo;", 'syntax error: end of file unexpected (expecting "}")'),
    ("while :; done", 'syntax error: "done" unexpected (expecting "do")'),
    ("case x in x) a;; y", 'syntax error: end of file unexpected (expecting ")")'),
    ("case x in x) a; y) b;; esac", 'syntax error: ")" unexpected (expecting ";;")'),
    ("echo a )", 'syntax error: ")" unexpected'),
    ("echo a; fi", 'syntax error: "fi" unexpected'),
    ("trap 'echo bye' EXIT; then", 'syntax error: "then" unexpected'),
    ("echo >", "syntax error: end of file unexpected"),
    ("echo $(echo a", 'syntax error: end of file unexpected (expecting ")")'),
]


@pytest.mark.parametrize("snippet,err", SYNTAX)
def test_syntax_errors(shell, snippet, err):
    r = shell.run("printf start; " + snippet)
    assert (r.stdout, r.stderr.decode(), r.returncode) == (b"", "sh: line 1: %s\n" % err, 2)


# (snippet, stdout): accepted although bash rejects it, or read differently.
ACCEPTED = [
    ("f() printf hi; f", "hi"),
    ("echo() { printf E; }; echo", "E"),
    ("x=; printf '[%s]' ${x:}", "[]"),
    ("set -- a b c d e f g h i j k; printf '[%s]' $10 ${10}", "[j][j]"),
    ("cat <<E\nx\nE", "x\nE"),  # a delimiter on a last line without a newline
    ("cat <<" + "d" * 79 + "\nok\n" + "d" * 79 + "\n", "ok\n"),
    ("cat <<-E\n\tx\n\t\tE\n", "x\n"),
    ("alias n=\nn printf vanished", "vanished"),
]


@pytest.mark.parametrize("snippet,out", ACCEPTED)
def test_accepted(shell, snippet, out):
    r = shell.run(snippet)
    assert (r.stdout.decode(), r.stderr, r.returncode) == (out, b"", 0)


def test_error_names_the_line_where_the_token_started(shell, tmp_path):
    script = tmp_path / "s.sh"
    script.write_text("echo a\\\nb\n\necho \"x\ny\" ${x-\n")
    r = shell.run(None, str(script), options=())
    # The backslash-newline inside the first command does not count; the
    # unclosed form is reported at the line where the input ended.
    assert r.returncode == 2
    assert r.stderr.decode() == "%s: line 4: syntax error: Missing '}'\n" % script
    r = shell.run("echo ok\nif\nthen")
    assert r.stderr.decode() == 'sh: line 3: syntax error: "then" unexpected\n'


def test_script_input(shell, tmp_path):
    # NUL bytes are deleted from file input; a last line without a newline
    # still runs; bytes 0x81-0x88 pass through untouched.
    script = tmp_path / "n.sh"
    script.write_bytes(b"printf '%s' a\0b\nprintf '[%s]' \xd1\x88\x81'\x85'\"\x86\"\nprintf last")
    r = shell.run(None, str(script), options=())
    assert (r.stdout, r.returncode) == (b"ab[\xd1\x88\x81\x85\x86]last", 0)


def test_verbose_echoes_lines(shell):
    r = shell.run(None, "-v", options=(), stdin="printf hi\n")
    assert (r.stdout, r.stderr) == (b"hi", b"printf hi\n")


@pytest.mark.parametrize("open_,close", [("(", ")"), ("$(", ")"), ("${x-", "}"), ("{ ", "; }")])
def test_deep_nesting_is_a_syntax_error(shell, tmp_path, open_, close):
    script = tmp_path / "deep.sh"
    body = ("echo " if open_[0] == "$" else "") + open_ * 100000 + "true" + close * 100000
    script.write_text(body + "\n")
    r = shell.run(None, "-n", str(script), options=())
    assert r.returncode == 2
    assert r.stderr.decode().endswith("syntax error: nesting too deep\n")
    # Moderate nesting is fine.
    script.write_text(("echo " if open_[0] == "$" else "") + open_ * 200 + "true" + close * 200 + "\n")
    assert shell.run(None, "-n", str(script), options=()).returncode == 0


def test_long_line_and_large_here_document(shell, tmp_path):
    script = tmp_path / "big.sh"
    script.write_text("x=" + "a" * (10 << 20) + "\nprintf '%s\\n' ${#x}\n"
                      "wc -c <<E\n" + ("line of a here-document\n" * 400000) + "E\n")
    r = shell.run(None, str(script), options=(), timeout=120)
    assert r.returncode == 0
    assert r.stdout.split() == [b"10485760", b"9600000"]


def corpus_files():
    return sorted(os.path.join(CORPUS, f) for f in os.listdir(CORPUS))


@pytest.mark.parametrize("path", corpus_files(), ids=os.path.basename)
def test_sh_n_agrees_with_bash_on_scripts(shell, path):
    b = subprocess.run(["bash", "--posix", "-n", path], capture_output=True, timeout=30)
    r = shell.run(None, "-n", path, options=())
    assert r.returncode == (0 if b.returncode == 0 else 2), r.stderr
