#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the named Debian packages that are missing, with apt-get (as root).
#
#   scripts/need-packages.sh PACKAGE...
set -euo pipefail
need=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    need+=("$package")
done
if [ "${#need[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${need[@]}"
fi
