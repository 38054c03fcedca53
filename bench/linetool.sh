#!/bin/bash
# linetool start-up time and stripped size, measured against a peer built in
# the same run: a C program that only returns 0, linked the same way.
#
#   bench/linetool.sh [LINETOOL] [RUNS]
#
# LINETOOL defaults to build/release/linetool/linetool.  Start-up is the wall
# time of vfork+exec+wait of "linetool configure" (a command that does
# nothing) and of "linetool help" (the usage text, to /dev/null), averaged
# over RUNS runs (default 2000) after a warm-up, best of 5 rounds; the three
# take turns within each round.
# Limits: start-up under 1 ms, stripped size under 64 KiB.  The target
# binary's stripped size is shown too when LINETOOL_MIPS (default
# build/mips/linetool/linetool) exists.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/release/linetool/linetool}
runs=${2:-2000}
[ -x "$tool" ] || { echo "linetool not found: $tool (build it first)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/peer.c" <<'C'
int main(void) { return 0; }
C
cat > "$work/spawnloop.c" <<'C'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
/* spawnloop RUNS PROG ARGS... [-- PROG ARGS...]...: for each program, the mean
   microseconds of one vfork+exec+wait, best of 5 rounds; the programs take
   turns within every round, so a change of load on the machine hits them
   alike.  The children's output goes to /dev/null. */
int main(int argc, char **argv) {
  int runs = atoi(argv[1]), null = open("/dev/null", O_WRONLY), n = 0;
  char **prog[16];
  double best[16];
  for (int i = 2; i < argc && n < 16; i++) {
    prog[n] = argv + i;
    best[n++] = 1e30;
    while (i < argc && strcmp(argv[i], "--") != 0) i++;
    argv[i < argc ? i : argc] = NULL;
  }
  for (int round = 0; round < 6; round++) {
    for (int k = 0; k < n; k++) {
      struct timespec a, b;
      clock_gettime(CLOCK_MONOTONIC, &a);
      for (int i = 0; i < runs; i++) {
        pid_t p = vfork();
        if (p == 0) {
          dup2(null, 1); dup2(null, 2);
          execv(prog[k][0], prog[k]);
          _exit(127);
        }
        int st;
        waitpid(p, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) == 127) { fprintf(stderr, "spawn failed\n"); return 1; }
      }
      clock_gettime(CLOCK_MONOTONIC, &b);
      double us = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e3 / runs;
      if (round > 0 && us < best[k]) best[k] = us;  /* round 0 warms the caches */
    }
  }
  for (int k = 0; k < n; k++) printf("%.1f\n", best[k]);
  return 0;
}
C
cc -O2 -o "$work/spawnloop" "$work/spawnloop.c"
cc -Os -o "$work/peer" "$work/peer.c"

{ read -r peer_us; read -r cfg_us; read -r help_us; } < <(
  "$work/spawnloop" "$runs" "$work/peer" -- "$tool" configure -- "$tool" help)

strip -o "$work/linetool.stripped" "$tool"
strip -o "$work/peer.stripped" "$work/peer"
size=$(stat -c %s "$work/linetool.stripped")
peer_size=$(stat -c %s "$work/peer.stripped")

fail=0
verdict() { if awk "BEGIN{exit !($1)}"; then echo "ok"; else fail=1; echo "OVER LIMIT"; fi; }

printf 'start-up, per run (mean of %d, best of 5):\n' "$runs"
printf '  peer (returns 0)        %8.1f us\n' "$peer_us"
printf '  linetool configure      %8.1f us   ratio %.2f   %s\n' "$cfg_us" \
  "$(awk "BEGIN{print $cfg_us/$peer_us}")" "$(verdict "$cfg_us < 1000")"
printf '  linetool help           %8.1f us   ratio %.2f   %s\n' "$help_us" \
  "$(awk "BEGIN{print $help_us/$peer_us}")" "$(verdict "$help_us < 1000")"
printf '  linetool own cost (help minus peer) %+.1f us\n' "$(awk "BEGIN{print $help_us-$peer_us}")"
printf 'stripped size:\n'
printf '  peer                    %8d bytes\n' "$peer_size"
printf '  linetool                %8d bytes  ratio %.2f   limit 65536: %s\n' "$size" \
  "$(awk "BEGIN{print $size/$peer_size}")" "$(verdict "$size < 65536")"
mips_tool=${LINETOOL_MIPS:-$here/build/mips/linetool/linetool}
if command -v mips-linux-gnu-strip >/dev/null && [ -x "$mips_tool" ]; then
  mips-linux-gnu-strip -o "$work/linetool.mips" "$mips_tool"
  msize=$(stat -c %s "$work/linetool.mips")
  printf '  linetool (mips target)  %8d bytes                limit 65536: %s\n' "$msize" \
    "$(verdict "$msize < 65536")"
fi
exit $fail
