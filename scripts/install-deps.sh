#!/bin/bash
# Installs the Debian 12 packages that the build and the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
lists=(.ci/packages.base)
[ -f .ci/packages.txt ] && lists+=(.ci/packages.txt)
pkgs=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \n' '\n' | sort -u)
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $pkgs >/dev/null
echo "packages installed"
