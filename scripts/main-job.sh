#!/bin/bash
# The main job: install what is needed, build the release, make the
# gateway's root file system and boot it.  init runs as process 1 in new
# namespaces, its console on this terminal; halt, poweroff or reboot in the
# console shell stops the gateway and returns here.
#
#   sudo bash scripts/main-job.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "main-job: run it as root (sudo): it makes namespaces" >&2; exit 1; }
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)"
ROOT=$PWD/build/gateway-root
LAN=$PWD/build/gateway-lan
bash scripts/mkroot.sh build/release "$ROOT"
mkdir -p "$LAN"
head -c 65536 /dev/urandom >"$LAN/firmware.bin"
echo "configuration of the day" >"$LAN/config.txt"
cat <<EOT

Booting the gateway (LAN address 192.168.1.1; the LAN end is 192.168.1.2 in
the network namespace "gateway-lan", with a web server offering $LAN).
In the console:  ps, ls /mnt/usb1_1, mount, ifconfig, ping -c 3 192.168.1.2,
                 wget -g -r /firmware.bin -l /tmp/fw.bin 192.168.1.2
From a second terminal:
  sudo ip netns exec gateway-lan lftp -u demo,demo 192.168.1.1
  sudo ip netns exec gateway-lan curl -s ftp://demo:demo@192.168.1.1/usb1_1/
  sudo nsenter --target "\$(cat /run/gateway.pid)" --all --root --wd /bin/sh -l
Leave with: halt (or poweroff, reboot) in the console shell.

EOT
exec /usr/bin/python3 scripts/gateway-boot.py "$ROOT" --serve "$LAN"
