"""Arithmetic expansion and let: values against bash --posix where both
shells compute in range, the 32-bit wrap-around and its mended traps
(INT_MIN / -1 and % -1), the rule that both sides of && || ?: are
evaluated, and the error texts."""
import pytest

AGREE = [
    "1+2*3", "(1+2)*3", "2**3**2", "1-2-3", "7/2", "-7%3", "010", "0x10", "0X1f",
    "1?2:3", "0?2:3", "1?0?5:6:7", "1?2:0?5:6", "~0", "!5", "!0", "3,4", "1<2==1",
    "6&3|8^1", "-(-3)", "+4", "2<=2", "3>=4", "5!=5", "1&&0", "0||2", "1<<4", "-8>>1",
    "  1 +\t2\n", "", "   ", "(((1)))", "2*-3", "- -1", "~-1",
]


@pytest.mark.parametrize("expr", AGREE)
def test_values_agree_with_bash(shell, expr):
    shell.agree("printf '[%%s]' $((%s))" % expr)


VARS_AGREE = [
    "x=5; printf '[%s]' $((x+=2)) $((x++)) $x $((++x)) $((x--)) $((--x)) $x",
    "y=5; x=y; printf '[%s]' $((x*2)); unset x; printf '[%s]' $((x+1))",
    "x=3; printf '[%s]' $((x<<=2)) $((x>>=1)) $((x|=1)) $((x&=6)) $((x^=3)) $((x*=5)) $((x/=2)) $((x%=4)) $x",
    "x=' 7 '; printf '[%s]' $((x)) $(( x + 1 ))",
    "x=; printf '[%s]' $((x + 1))",
    "let 0; printf '[%s]' $?; let 5; printf '[%s]' $?; let 'x=2' 'x*3'; printf '[%s]' $? $x",
    "i=0; while let 'i<5'; do i=$((i+1)); done; printf '[%s]' $i",
    "printf '[%s]' $((1+$((2*3))))",
    "a=1 b=2; printf '[%s]' $(($a+$b)) $((a+b))",
]


@pytest.mark.parametrize("snippet", VARS_AGREE)
def test_variables_agree_with_bash(shell, snippet):
    shell.agree(snippet)


# (snippet, stdout, stderr, status)
GOLDEN = [
    ("printf '[%s]' $((1<<33)) $((1<<-1))", "[2][-2147483648]", "", 0),
    ("printf '[%s]' $((2147483647+1)) $((-2147483647-2)) $((65536*65536))", "[-2147483648][2147483647][0]", "", 0),
    ("printf '[%s]' $(((-2147483647-1)/-1)) $(((-2147483647-1)%-1))", "[-2147483648][0]", "", 0),
    ("printf '[%s]' $((2147483648)) $((-2147483648)) $((0xffffffff))", "[2147483647][-2147483647][2147483647]", "", 0),
    ("printf '[%s]' $((2**31)) $((3**2147483647))", "[-2147483648][-1431655765]", "", 0),
    ("y=0; : $((0&&(y=1))); printf '[%s]' $y", "[1]", "", 0),
    ("y=0; : $((1||(y=2))); printf '[%s]' $y", "[2]", "", 0),
    ("printf '[%s]' $((1?2:1/0))", "", "sh: line 1: divide by zero\n", 2),
    ("printf '[%s]' $((2**-1))", "", "sh: line 1: exponent less than 0\n", 2),
    ("printf '[%s]' $((1/0))", "", "sh: line 1: divide by zero\n", 2),
    ("printf '[%s]' $((1%0))", "", "sh: line 1: divide by zero\n", 2),
    ("printf '[%s]' $((1 +))", "", "sh: line 1: syntax error: 1 +\n", 2),
    ("printf '[%s]' $((5=3))", "", "sh: line 1: syntax error: 5=3\n", 2),
    ("printf '[%s]' $((--1))", "", "sh: line 1: syntax error: --1\n", 2),
    ("printf '[%s]' $((1:2))", "", "sh: line 1: syntax error: 1:2\n", 2),
    ("x='1 +'; printf '[%s]' $((x*2))", "", "sh: line 1: syntax error: x*2\n", 2),
    ("x=x; printf '[%s]' $((x))", "", "sh: line 1: expression recursion loop detected\n", 2),
    ("readonly r=1; printf '[%s]' $((r=2))", "", "sh: line 1: r: is read only\n", 2),
    ("let", "", "sh: let: line 1: expression expected\n", 2),
    ("let 1/0; printf '[%s]' $?", "[2]", "sh: let: line 1: divide by zero\n", 0),
]


@pytest.mark.parametrize("snippet,out,err,status", GOLDEN)
def test_golden(shell, snippet, out, err, status):
    r = shell.run(snippet)
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (out, err, status)


def test_long_chain_of_variables_is_bounded(shell):
    # v1=v2, v2=v3, ...: the values are evaluated recursively, with a depth
    # limit reported as a recursion loop instead of overflowing the stack.
    r = shell.run("i=1; while let 'i <= 5000'; do eval v$i=v$((i+1)); i=$((i+1)); done;"
                  " v5001=7; printf '[%s]' $((v4500)); printf '[%s]' $((v1))", timeout=120)
    assert r.stdout == b"[7]"
    assert r.stderr == b"sh: line 1: expression recursion loop detected\n"
    assert r.returncode == 2


def test_long_expression(shell):
    expr = "+".join(["1"] * 200000)
    r = shell.run(None, options=(), stdin="printf '%%s' $((%s))\n" % expr)
    assert (r.stdout, r.returncode) == (b"200000", 0)
