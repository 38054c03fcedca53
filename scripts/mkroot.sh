#!/bin/bash
# Makes the gateway's root file system in a staging folder: the installed
# programs, omnibin's links, the C library they need, the /etc of
# rootfs/ with accounts made here, and the demo USB folder.
#
#   scripts/mkroot.sh BUILD_DIR ROOT
#
# GATEWAY_DEMO_PASSWORD sets the password of the console and FTP account
# "demo" (default: demo); root has no password and no FTP login.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$1" && pwd)
ROOT=$2
PASS=${GATEWAY_DEMO_PASSWORD:-demo}

die() { echo "mkroot: $*" >&2; exit 1; }
[ -x "$BUILD/omnibin/omnibin" ] || die "no omnibin in $BUILD"

rm -rf "$ROOT"
mkdir -p "$ROOT"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,var,tmp,root}
chmod 1777 "$ROOT/tmp"
cmake --install "$BUILD" --prefix "$ROOT" --strip >/dev/null
cp -a "$SRC/rootfs/." "$ROOT/"

# The shared objects every program needs, with the loader, at their paths.
for prog in "$ROOT"/bin/* "$ROOT"/sbin/* "$ROOT"/usr/bin/* "$ROOT"/usr/sbin/*; do
    [ -f "$prog" ] && [ ! -L "$prog" ] || continue
    ldd "$prog" 2>/dev/null | grep -o '/[^ ]*' || true
done | sort -u | while read -r lib; do
    mkdir -p "$ROOT$(dirname "$lib")"
    cp -L "$lib" "$ROOT$lib"
done

# omnibin's links, made by omnibin itself inside the root.
unshare --mount --fork bash -c "mount -t proc proc '$ROOT/proc' &&
    chroot '$ROOT' /bin/omnibin --install -s && umount '$ROOT/proc'"

hash=$(openssl passwd -6 "$PASS")
cat > "$ROOT/etc/passwd" <<PW
root:x:0:0:root:/root:/bin/sh
demo:x:2001:2001:ftp user:/mnt:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
PW
cat > "$ROOT/etc/shadow" <<SH
root:*:19000:0:99999:7:::
demo:$hash:19000:0:99999:7:::
nobody:*:19000:0:99999:7:::
SH
chmod 0600 "$ROOT/etc/shadow"
chmod 0777 "$ROOT/mnt/usb1_1"
chown -R 2001:2001 "$ROOT/mnt/usb1_1"
echo "mkroot: $ROOT ready ($(du -sh "$ROOT" | cut -f1), $(find "$ROOT" -type l | wc -l) links)"
