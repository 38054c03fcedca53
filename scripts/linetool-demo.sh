#!/bin/bash
# Try linetool against the stand-in DSL driver (run as root).
#
#   scripts/linetool-demo.sh                 a shell with linetool on PATH
#   scripts/linetool-demo.sh info --stats    one linetool command line
#
# LINETOOL picks the binary (default build/release/linetool/linetool).  The
# stand-in lives in private pid and mount namespaces: /proc/tc3162/tcci_cmd
# is a FUSE file that answers from a fixed table, /tmp is a fresh tmpfs, and
# "wan" is a stub that records its arguments.  After the run the commands the
# driver got and the wan calls are listed.  Nothing outside the namespaces is
# touched.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${LINETOOL:-$here/build/release/linetool/linetool}")
[ -x "$tool" ] || { echo "linetool not found: $tool (build it, or set LINETOOL)" >&2; exit 2; }
cmd=()
[ $# -gt 0 ] && cmd=(linetool "$@")
LINETOOL=$tool exec /usr/bin/python3 -c '
import os, sys
here = sys.argv[1]
sys.path.insert(0, here + "/tests/lib")
import obharness
sim = here + "/tests/linetool/standin/linesim.py"
cmd = obharness.ns_cmd(["/usr/bin/python3", sim, "shell"] + sys.argv[2:])
os.execvp(cmd[0], cmd)
' "$here" "${cmd[@]}"
