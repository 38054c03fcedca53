#!/bin/bash
# sh -n over every "#!/bin/sh" script of this machine (under /usr/bin,
# /usr/sbin, /usr/share, /etc and /usr/lib), ours against bash --posix -n:
# prints each script that one accepts and the other rejects, with our
# message, then the counts and the total time of each shell.
#
#   bench/shparse_corpus.sh [OMNIBIN]
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
ob=${1:-$here/build/release/omnibin/omnibin}
[ -x "$ob" ] || { echo "omnibin not found: $ob (build it first)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$ob" "$work/sh"

list=$work/list
/usr/bin/python3 - > "$list" <<'PY'
import os, re
for top in ["/usr/bin", "/usr/sbin", "/usr/share", "/etc", "/usr/lib"]:
    for d, _, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            try:
                if os.path.islink(p) or not os.path.isfile(p) or os.path.getsize(p) > 2 << 20:
                    continue
                with open(p, "rb") as fh:
                    if re.match(rb"#! ?/bin/sh", fh.read(12)):
                        print(p)
            except OSError:
                pass
PY
sort -o "$list" "$list"

total=0 both=0 neither=0 diff=0
tb=0 to=0
while IFS= read -r f; do
    total=$((total + 1))
    s=$(date +%s%N); bash --posix -n "$f" >/dev/null 2>&1; b=$?; tb=$((tb + $(date +%s%N) - s))
    s=$(date +%s%N); msg=$("$work/sh" -n "$f" 2>&1 >/dev/null); o=$?; to=$((to + $(date +%s%N) - s))
    if [ $b -eq 0 ] && [ $o -eq 0 ]; then both=$((both + 1))
    elif [ $b -ne 0 ] && [ $o -ne 0 ]; then neither=$((neither + 1))
    else
        diff=$((diff + 1))
        printf 'DIFF bash=%d ours=%d %s\n    %s\n' $b $o "$f" "$msg"
        [ $b -ne 0 ] && printf '    bash: %s\n' "$(bash --posix -n "$f" 2>&1 | head -1)"
    fi
done < "$list"
printf '%d scripts: %d accepted by both, %d rejected by both, %d differ\n' $total $both $neither $diff
printf 'time: ours %d ms, bash --posix %d ms\n' $((to / 1000000)) $((tb / 1000000))
