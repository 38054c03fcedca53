#!/bin/bash
# Builds ferryd and starts it as a daemon in a private network and mount
# namespace, serving a demo USB storage folder with a demo account.
#
#   scripts/demo-ferryd.sh [FOLDER]   start (FOLDER: the folder to serve as
#                                     USB storage; default a demo folder)
#   scripts/demo-ferryd.sh stop       stop it and remove the namespace
#
# Needs root (namespaces, mounts).  Nothing outside the namespace listens.
set -euo pipefail

NS=ferryd-demo
DEMO=${FERRYD_DEMO_DIR:-/tmp/ferryd-demo}
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FERRYD_BUILD_DIR:-$SRC/build/release}
DEMO_USER=demo
DEMO_PASS=demo

die() { echo "demo-ferryd: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "needs root for its namespaces: run it with sudo"

stop() {
  if [ -f "$DEMO/ferryd.pid" ]; then
    pid=$(cat "$DEMO/ferryd.pid")
    # the daemon's sessions are in its process group
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    rm -f "$DEMO/ferryd.pid"
  fi
  ip netns del "$NS" 2>/dev/null || true
}

if [ "${1:-}" = stop ]; then
  stop
  echo "ferryd demo stopped."
  exit 0
fi

# 1. Tools: install what is missing (Debian).
need=()
for t in cmake:cmake ninja:ninja-build g++:g++ curl:curl lftp:lftp ip:iproute2 \
         unshare:util-linux openssl:openssl setsid:util-linux; do
  command -v "${t%%:*}" >/dev/null 2>&1 || need+=("${t#*:}")
done
[ -e /usr/include/crypt.h ] || need+=(libcrypt-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# 2. Build (FERRYD_DEMO_BINARY names an already built ferryd instead).
mkdir -p "$DEMO"
if [ -n "${FERRYD_DEMO_BINARY:-}" ]; then
  :
elif [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOB_TESTS=OFF \
    >"$DEMO/build.log" 2>&1 || { cat "$DEMO/build.log" >&2; die "configure failed"; }
fi
if [ -z "${FERRYD_DEMO_BINARY:-}" ]; then
  cmake --build "$BUILD" --target ferryd >"$DEMO/build.log" 2>&1 || { cat "$DEMO/build.log" >&2; die "build failed"; }
fi
FERRYD=${FERRYD_DEMO_BINARY:-$BUILD/ferryd/ferryd}
[ -x "$FERRYD" ] || die "ferryd did not build"

# 3. The demo files: accounts, configuration, logs and the storage folder.
stop
mkdir -p "$DEMO/etc" "$DEMO/var/run"
USB=${1:-$DEMO/usb}
if [ -z "${1:-}" ] && [ ! -d "$USB" ]; then
  mkdir -p "$USB/photos"
  echo "Hello from the gateway's USB stick." > "$USB/hello.txt"
  printf 'This folder is served as /usb1_1.\nUpload with: put FILE (lftp) or curl -T FILE.\n' > "$USB/README.txt"
fi
[ -d "$USB" ] || die "no such folder: $USB"
chmod 0777 "$USB"
hash=$(openssl passwd -6 "$DEMO_PASS")
cat > "$DEMO/etc/passwd" <<EOF
root:x:0:0:root:/root:/bin/sh
$DEMO_USER:x:2001:2001:ftp user:/mnt:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
EOF
cat > "$DEMO/etc/group" <<EOF
root:x:0:
$DEMO_USER:x:2001:
nogroup:x:65534:
EOF
cat > "$DEMO/etc/shadow" <<EOF
root:!:19000:0:99999:7:::
$DEMO_USER:$hash:19000:0:99999:7:::
nobody:*:19000:0:99999:7:::
EOF
chmod 0600 "$DEMO/etc/shadow"
printf '/bin/sh\n/bin/bash\n' > "$DEMO/etc/shells"
printf '127.0.0.1 localhost\n::1 localhost\n' > "$DEMO/etc/hosts"
cat > "$DEMO/var/ferryd.conf" <<EOF
global {
HELLO_STRING="ferryd demo on %i"
QUIT_MSG="Goodbye."
LOGFILE="/var/ferryd.log"
RESOLVE_UIDS="yes"
}
EOF

# 4. The namespace and the daemon.
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
ip netns exec "$NS" ip addr add ::1/128 dev lo 2>/dev/null || true
export DEMO USB FERRYD
setsid ip netns exec "$NS" unshare --mount --propagation private -- bash -c '
  set -e
  mount --bind "$DEMO/var" /var
  mount -t tmpfs -o mode=0755 demo /mnt
  mkdir /mnt/usb1_1
  mount --bind "$USB" /mnt/usb1_1
  for f in passwd group shadow shells hosts; do mount --bind "$DEMO/etc/$f" /etc/$f; done
  exec "$FERRYD" -D -k' </dev/null >"$DEMO/ferryd.out" 2>&1 &
echo $! > "$DEMO/ferryd.pid"

for _ in $(seq 50); do
  ip netns exec "$NS" ss -Hltn 'sport = :21' 2>/dev/null | grep -q . && break
  sleep 0.1
done
ip netns exec "$NS" ss -Hltn 'sport = :21' | grep -q . || { cat "$DEMO/ferryd.out" >&2; die "ferryd did not start"; }

cat <<EOF
ferryd is running (pid $(cat "$DEMO/ferryd.pid")) in network namespace "$NS".
  account:     $DEMO_USER / $DEMO_PASS
  USB storage: $USB  (shown to clients as /usb1_1; only there can they write)
  logs:        $DEMO/var/ferryd.log, $DEMO/var/ferryd.status

From a second terminal:
  sudo ip netns exec $NS lftp -u $DEMO_USER,$DEMO_PASS 127.0.0.1
  sudo ip netns exec $NS curl -s ftp://$DEMO_USER:$DEMO_PASS@127.0.0.1/usb1_1/
  sudo ip netns exec $NS curl -s ftp://$DEMO_USER:$DEMO_PASS@127.0.0.1/usb1_1/hello.txt
  sudo ip netns exec $NS curl -T somefile ftp://$DEMO_USER:$DEMO_PASS@127.0.0.1/usb1_1/
  sudo ip netns exec $NS curl -g -s ftp://$DEMO_USER:$DEMO_PASS@[::1]/usb1_1/     (IPv6)

Stop it with: sudo $0 stop
EOF
