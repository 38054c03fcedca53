#!/bin/bash
# Start-up cost of `omnibin sleep 0` against a C program that only returns 0,
# linked dynamically like omnibin (and, for information, statically, and the
# system's /bin/sleep 0), all measured in this run; then the stripped sizes.
#   bench/startup.sh [BUILD_DIR] [MIPS_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
MIPS=${2:-build/mips}
N=${OB_BENCH_RUNS:-2000}
OB=$BUILD/omnibin/omnibin
[ -x "$OB" ] || { echo "no $OB: build the release preset first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/spawn" bench/spawn.c
printf 'int main(void){return 0;}\n' >"$work/ret0.c"
cc -O2 -o "$work/ret0_dynamic" "$work/ret0.c"
cc -O2 -static -o "$work/ret0_static" "$work/ret0.c"
strip -o "$work/omnibin" "$OB"
ln -s omnibin "$work/sleep"

# medians of N interleaved runs each, in microseconds
read -r ob dyn sta sys < <("$work/spawn" "$N" "$work/sleep 0" "$work/ret0_dynamic" \
    "$work/ret0_static" "/bin/sleep 0" | tr '\n' ' '; echo)
ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
echo "start-up, microseconds per run (median of $N interleaved runs):"
printf '  omnibin sleep 0        %8.1f\n' "$ob"
printf '  C return 0, dynamic    %8.1f\n' "$dyn"
printf '  C return 0, static     %8.1f\n' "$sta"
printf '  /bin/sleep 0           %8.1f\n' "$sys"
echo "ratio omnibin / dynamic C:  $(ratio "$ob" "$dyn")   (goal 1.05 or less)"
echo "ratio omnibin / static C:   $(ratio "$ob" "$sta")"
echo "ratio omnibin / /bin/sleep: $(ratio "$ob" "$sys")"
echo "stripped sizes, bytes:"
printf '  omnibin (release)        %8d\n' "$(stat -c %s "$work/omnibin")"
if [ -x "$MIPS/omnibin/omnibin" ] && command -v mips-linux-gnu-strip >/dev/null; then
    mips-linux-gnu-strip -o "$work/omnibin.mips" "$MIPS/omnibin/omnibin"
    printf '  omnibin (mips target)    %8d\n' "$(stat -c %s "$work/omnibin.mips")"
fi
for p in ferryd/ferryd linetool/linetool; do
    [ -x "$BUILD/$p" ] && printf '  %-24s %8d\n' "$(basename $p) (release)" "$(strip -o "$work/x" "$BUILD/$p" && stat -c %s "$work/x")"
done
