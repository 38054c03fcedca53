#!/bin/bash
# The main job: install what is needed, build the release, install omnibin
# with all its links into a staging root and show what it offers there, then
# start ferryd as a daemon in a private namespace, serving a demo USB-storage
# folder with a demo account (scripts/demo-ferryd.sh stop ends it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)"
ROOT=$PWD/build/staging
rm -rf "$ROOT"
mkdir -p "$ROOT"/{bin,sbin,usr/bin,usr/sbin,proc}
cmake --install build/release --prefix "$ROOT" --strip >/dev/null
# the C library the binary is linked against, so it runs inside the root
for lib in $(ldd "$ROOT/bin/omnibin" | grep -o '/[^ ]*'); do
    mkdir -p "$ROOT$(dirname "$lib")"
    cp -L "$lib" "$ROOT$lib"
done
# a private mount namespace gives the staging root its own /proc
unshare --mount --fork bash -c "mount -t proc proc '$ROOT/proc' &&
    chroot '$ROOT' /bin/omnibin --install -s && umount '$ROOT/proc'"
echo "omnibin installed in $ROOT with $(find "$ROOT" -type l | wc -l) links:"
(cd "$ROOT" && find . -type l | sort | head -5 && echo "  ...")
echo
chroot "$ROOT" /bin/omnibin
echo
FERRYD_BUILD_DIR=$PWD/build/release bash scripts/demo-ferryd.sh
