#!/usr/bin/python3
"""sh -n (parse only) of a generated script against bash --posix -n, both run
in the same session: best wall time of RUNS, the ratio (ours / bash) and the
peak resident memory of each, for the script and for one three times larger
(memory must stay flat: scratch memory is released per command line).  Also
prints the size of the stripped omnibin and the share of the shell's code.

    bench/shparse.py [OMNIBIN] [SIZE_MB] [RUNS]

OMNIBIN defaults to build/release/omnibin/omnibin, SIZE_MB to 3, RUNS to 5.
Target: ratio at most 0.35.
"""
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def function(rng, i):
    v = "v%d" % i
    return f"""f_{i}() {{
    {v}=$(( {i} * 3 + ${{1:-0}} ))
    if [ "${v}" -gt {rng.randint(0, 99)} ] && [ -n "$2" ]; then
        echo "large ${{{v}}} $(printf '%s' "$2" | tr a-z A-Z)"
    elif test "$3" = "x{i}"; then
        : "${{{v}%%.*}}" '${{literal}}' `echo old {i}`
    else
        for w in a b "c d" $(seq 1 3); do
            case "$w" in
                a|b) {v}=$(( {v} + 1 )) ;;
                "c d") echo "$w" >/dev/null 2>&1 ;;
                *) printf '%s\\n' "$w" | while read -r l; do echo "$l"; done ;;
            esac
        done
    fi
    cat <<EOF_{i}
body {i} ${v} $(( {v} << 2 ))
EOF_{i}
    return 0
}}
"""


def generate(path, size):
    rng = random.Random(1)
    n = 0
    with open(path, "w") as f:
        f.write("#!/bin/sh\n")
        while f.tell() < size:
            f.write(function(rng, n))
            n += 1
    return n


def measure(argv, runs):
    """Best wall time of RUNS, and the peak resident memory (KiB) from time(1)
    (a child's own maxrss from wait4 would include the forking python)."""
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dt = time.perf_counter() - t0
        if r.returncode != 0:
            sys.exit("%s failed with status %d" % (argv, r.returncode))
        best = dt if best is None else min(best, dt)
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    return best, int(r.stderr.strip().splitlines()[-1])


def main():
    ob = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "build/release/omnibin/omnibin")
    size_mb = float(sys.argv[2]) if len(sys.argv) > 2 else 3
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    if not os.access(ob, os.X_OK):
        sys.exit("omnibin not found: %s (build it first)" % ob)
    work = tempfile.mkdtemp()
    try:
        sh = os.path.join(work, "sh")
        os.symlink(os.path.abspath(ob), sh)
        rows = []
        for factor in (1, 3):
            script = os.path.join(work, "gen%d.sh" % factor)
            nfunc = generate(script, int(size_mb * factor * 1024 * 1024))
            ours = measure([sh, "-n", script], runs)
            bash = measure(["bash", "--posix", "-n", script], runs)
            rows.append((factor, os.path.getsize(script), nfunc, ours, bash))
        for factor, size, nfunc, (to, mo), (tb, mb) in rows:
            print("sh -n %.1f MB (%d functions): ours %.3f s %d KiB, bash --posix %.3f s %d KiB, ratio %.2f"
                  % (size / 1048576, nfunc, to, mo, tb, mb, to / tb))
        print("memory growth from 1x to 3x: ours %+d KiB, bash %+d KiB"
              % (rows[1][3][1] - rows[0][3][1], rows[1][4][1] - rows[0][4][1]))
        stripped = os.path.join(work, "omnibin.stripped")
        shutil.copy(ob, stripped)
        subprocess.run(["strip", stripped], check=True)
        objs = glob.glob(os.path.join(os.path.dirname(ob), "CMakeFiles/omnibin_core.dir/shell/*.o"))
        text = 0
        if objs and shutil.which("size"):
            out = subprocess.run(["size", "-t"] + objs, capture_output=True, text=True).stdout
            text = int(out.strip().splitlines()[-1].split()[0])
        print("stripped omnibin %d bytes; shell code (text of omnibin/shell objects) %d bytes"
              % (os.path.getsize(stripped), text))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
