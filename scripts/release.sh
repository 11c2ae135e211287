#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Builds every release artifact into dist/:
#   bitpulse_VERSION_{amd64,arm64,armhf}.deb          Debian and Ubuntu, Raspberry Pi OS,
#                                                     built with Debian's flags
#   bitpulse-VERSION-linux-{x86_64,aarch64,armv6}.tar.gz   static, any Linux
#   bitpulse-VERSION-windows-x86_64.zip
#   bitpulse-VERSION-web.zip                          the web page
#   SHA256SUMS
#
#   scripts/release.sh
#
# Each package holds every program the build installs. Missing Debian
# packages are installed with apt-get (as root). Builds go to
# build-release/NAME, with JOBS parallel jobs (default: one per processor).
# The maintainer named in the .debs comes from DEBFULLNAME and DEBEMAIL, as
# for Debian's own tools.
#
# The same commit gives the same files, byte for byte, with the same
# compilers: every time stamp in them is SOURCE_DATE_EPOCH, by default the
# time of the last commit (see cmake/package.cmake). scripts/reproduce.sh
# checks it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist=$root/dist
builds=$root/build-release
jobs=${JOBS:-$(nproc)}
version=$(sed -n 's/^project(bitpulse VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# Names sorted, and messages read, the same way everywhere.
export LC_ALL=C
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || {
    echo "SOURCE_DATE_EPOCH is not set, and this is not a git checkout" >&2
    exit 2
  }
fi
export SOURCE_DATE_EPOCH

scripts/need-packages.sh cmake make g++ dpkg-dev mandoc zip g++-12-aarch64-linux-gnu \
  g++-12-arm-linux-gnueabihf g++-12-arm-linux-gnueabi g++-mingw-w64-x86-64 \
  clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 python3 \
  libasound2-dev libasound2-dev:arm64 libasound2-dev:armhf libstdc++6:arm64 libstdc++6:armhf

rm -rf "$dist"
mkdir -p "$dist" "$builds"

# build NAME TOOLCHAIN|- GENERATOR [CMAKE OPTION...]: one build of every
# program (not the tests), and its package.
build() {
  local name=$1 toolchain=$2 generator=$3
  shift 3
  local dir=$builds/$name
  local options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBITPULSE_WERROR=ON "$@")
  [ "$toolchain" = - ] || options+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/$toolchain.cmake")
  echo "=== $name"
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" "${options[@]}" >/dev/null
  cmake --build "$dir" --parallel "$jobs" --target programs >/dev/null
  cmake -DBUILD="$dir" -DOUT="$dist" -DGENERATORS="$generator" -P "$root/cmake/package.cmake" >/dev/null
}

# debian_build NAME TOOLCHAIN|- ARCH COMPILER: a .deb, built with the flags
# Debian builds its own packages with (dpkg-buildflags, every hardening
# feature: fortified functions, stack protector, relro, bind now, PIE), for
# Debian architecture ARCH; COMPILER is its C compiler, for dpkg-architecture.
debian_build() {
  local name=$1 toolchain=$2 arch=$3 compiler=$4
  flags() {
    DEB_BUILD_MAINT_OPTIONS=hardening=+all CC=$compiler dpkg-architecture -a"$arch" -c \
      dpkg-buildflags --get "$1"
  }
  CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" LDFLAGS="$(flags LDFLAGS)" \
    build "$name" "$toolchain" DEB -DBITPULSE_HARDENING=OFF -DBITPULSE_SYSTEM_RUNTIME=ON
}

debian_build deb-amd64 - amd64 gcc
debian_build deb-arm64 aarch64-linux-gnu arm64 aarch64-linux-gnu-gcc-12
debian_build deb-armhf arm-linux-gnueabihf armhf arm-linux-gnueabihf-gcc-12
build static-x86_64 - TGZ -DBITPULSE_STATIC=ON -DBITPULSE_ARCHIVE_SYSTEM=linux-x86_64
build static-aarch64 aarch64-linux-gnu TGZ -DBITPULSE_STATIC=ON -DBITPULSE_ARCHIVE_SYSTEM=linux-aarch64
build static-armv6 armv6-linux-gnueabi TGZ -DBITPULSE_ARCHIVE_SYSTEM=linux-armv6
build windows-x86_64 mingw-w64-x86_64 ZIP -DBITPULSE_ARCHIVE_SYSTEM=windows-x86_64

# The web page: its folder, with the licence, as a .zip whose first entries
# say what to open (README.txt) and are it (bitpulse.html).
if [ -d "$root/web" ]; then
  echo "=== web"
  dir=$builds/web
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/wasm32-wasi.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" --parallel "$jobs" >/dev/null
  top=bitpulse-$version-web
  page=$dir/$top
  mkdir -p "$page"
  cp "$dir"/web/* "$root/LICENSE" "$page"/
  # As cmake/package.cmake packs a .zip: fixed modes and times; README.txt
  # and bitpulse.html first, where a file list shows them, then the rest
  # sorted.
  chmod -R u+rwX,go+rX,go-w "$page"
  find "$page" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  (cd "$dir" && {
    printf '%s\n' "$top/README.txt" "$top/bitpulse.html"
    find "$top" -type f ! -name README.txt ! -name bitpulse.html | sort
  } | TZ=UTC0 zip -X -D -q -9 -@ "$dist/$top.zip")
else
  echo "=== web: skipped, there is no web page yet"
fi

(cd "$dist" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
echo "=== dist"
ls -l "$dist"
