#!/bin/bash
# sed against GNU sed over a large text file, both run in the same session:
# wall time ratio (ours / GNU, best of RUNS) and peak resident memory of each.
#
#   bench/sed.sh [OMNIBIN] [SIZE_MB] [RUNS]
#
# OMNIBIN defaults to build/release/omnibin/omnibin; SIZE_MB to 200, RUNS to 3.
# The text is generated once into a temporary directory (TMPDIR) and removed
# at the end.  A second, ten-times smaller file shows whether memory grows with
# the input.  Target: each ratio at most 1.0, memory flat.  The last script
# (the classic pairing of lines) exercises N, P and D.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
ob=${1:-$here/build/release/omnibin/omnibin}
size_mb=${2:-200}
runs=${3:-3}
gnu=/usr/bin/sed
[ -x "$ob" ] || { echo "omnibin not found: $ob (build it first)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$ob" "$work/sed"

gen() {  # gen FILE MB: lines of words, some with "start" / "stop" markers
    /usr/bin/python3 - "$1" "$2" <<'PY'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
words = ["alpha", "beta", "gamma", "delta", "banana", "ferry", "gateway", "line",
         "router", "packet", "data", "value", "kernel", "shell", "sed", "awk"]
lines = []
for i in range(20000):
    w = [rng.choice(words) for _ in range(rng.randint(3, 14))]
    if i % 97 == 0:
        w.insert(0, "start")
    if i % 97 == 40:
        w.append("stop")
    if i % 13 == 0:
        w.append("needle%d" % i)
    lines.append(" ".join(w))
block = ("\n".join(lines) + "\n").encode()
with open(path, "wb") as f:
    left = mb * 1024 * 1024
    while left > 0:
        f.write(block[:left])
        left -= len(block)
PY
}

gen "$work/big.txt" "$size_mb"
gen "$work/small.txt" $(( size_mb / 10 > 0 ? size_mb / 10 : 1 ))

# measure PROG ARGS...: prints "seconds peak_kib" (best time of RUNS)
measure() {
    local best="" mem=0 t m
    for _ in $(seq "$runs"); do
        read -r t m < <(LC_ALL=C /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1)
        if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
        [ "$m" -gt "$mem" ] && mem=$m
    done
    echo "$best $mem"
}

printf "%-22s %9s %9s %7s %11s %11s %11s\n" "script" "gnu s" "ours s" "ratio" "gnu KiB" "ours KiB" "ours small"
status=0
for script in 's/a/b/g' '/start/,/stop/d' '-n /needle1[0-9]*7/p' '$!N;P;D'; do
    # shellcheck disable=SC2086
    set -- $script
    # check the outputs agree before timing
    if ! cmp -s <("$gnu" "$@" "$work/small.txt") <("$work/sed" "$@" "$work/small.txt"); then
        echo "output differs from GNU sed for: $script" >&2
        status=1
    fi
    read -r gt gm < <(measure "$gnu" "$@" "$work/big.txt")
    read -r ot om < <(measure "$work/sed" "$@" "$work/big.txt")
    read -r _ osm < <(measure "$work/sed" "$@" "$work/small.txt")
    ratio=$(awk "BEGIN{printf \"%.2f\", ($gt > 0) ? $ot / $gt : 0}")
    printf "%-22s %9s %9s %7s %11s %11s %11s\n" "$script" "$gt" "$ot" "$ratio" "$gm" "$om" "$osm"
done
exit $status
