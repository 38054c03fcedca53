"""Runs a piece of bash in the namespace chain of chain.sh: the test's own
network, mount and pid namespaces are the client; routers and the server are
network namespaces made inside them.  Nothing reaches the machine's network.

In the piece, `cap NAME CMD...` runs CMD with a time-out and keeps its
output, status and wall time under NAME; $OB is the command that runs omnibin
(with the emulator in front under qemu), $PY Debian's python3, $HERE this
directory, $R the results directory, IN NS CMD runs CMD in pR, pS or pB.
"""
import os
import re
import shlex

from obharness import PYTHON, emu, ns_run, prog

HERE = os.path.dirname(os.path.abspath(__file__))

HELPERS = r"""
cap() {
    local name=$1; shift
    local t0 t1
    t0=$(date +%s%N)
    timeout 60 "$@" > "$R/$name.out" 2> "$R/$name.err"
    echo $? > "$R/$name.rc"
    t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000000 )) > "$R/$name.ms"
}
# wait_file FILE: until FILE exists and is not empty (at most 20 s)
wait_file() {
    for _ in $(seq 400); do [ -s "$1" ] && return 0; sleep 0.05; done
    echo "timed out waiting for $1" >&2; return 1
}
# bg_helper NAME NS CMD...: a helper process in namespace NS in the
# background ($! is its pid), ready when it has written $R/NAME.ready
bg_helper() {
    local name=$1 ns=$2; shift 2
    ip netns exec "$ns" "$@" "$R/$name.ready" &
    wait_file "$R/$name.ready"
}
"""


class Results:
    def __init__(self, proc, res):
        self.proc = proc
        self.res = res
        self.stdout = proc.stdout.decode(errors="replace")
        self.stderr = proc.stderr.decode(errors="replace")

    def _read(self, name, ext):
        path = os.path.join(self.res, f"{name}.{ext}")
        if not os.path.exists(path):
            raise AssertionError(f"{name} did not run\n{self.stdout}\n{self.stderr}")
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def out(self, name):
        return self._read(name, "out")

    def err(self, name):
        return self._read(name, "err")

    def rc(self, name):
        return int(self._read(name, "rc"))

    def ms(self, name):
        return int(self._read(name, "ms"))

    def file(self, name):
        """A file the piece copied into $R."""
        with open(os.path.join(self.res, name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def exists(self, name):
        return os.path.exists(os.path.join(self.res, name))


def run_chain(tmp_path, body, timeout=150):
    ns_dir = tmp_path / "ns"
    res = tmp_path / "res"
    ns_dir.mkdir()
    res.mkdir()
    ob = " ".join(shlex.quote(x) for x in emu() + [prog("omnibin")])
    head = (f"OB={shlex.quote(ob)}\nPY={PYTHON}\nHERE={shlex.quote(HERE)}\n"
            f"R={shlex.quote(str(res))}\nSRC={shlex.quote(os.environ.get('OB_SOURCE_DIR', ''))}\n")
    script = head + f"source {shlex.quote(os.path.join(HERE, 'chain.sh'))} {shlex.quote(str(ns_dir))}\n" \
        + HELPERS + body + "\nexit 0\n"
    r = ns_run(["bash", "-c", script, "chain"], net=True, timeout=timeout)
    results = Results(r, str(res))
    assert r.returncode == 0, results.stdout[-4000:] + results.stderr[-4000:]
    return results


def lines(text):
    return text.splitlines()


def match_all(pattern, text):
    return [m for m in (re.fullmatch(pattern, ln) for ln in lines(text)) if m]
