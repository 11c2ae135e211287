#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Builds every release artifact into dist/:
#   bitpulse_VERSION_{amd64,arm64,armhf}.deb          Debian and Ubuntu, Raspberry Pi OS
#   bitpulse-VERSION-linux-{x86_64,aarch64,armv6}.tar.gz   static, any Linux
#   bitpulse-VERSION-windows-x86_64.zip
#   bitpulse-VERSION-web.zip                          the web page
#   SHA256SUMS
#
#   scripts/release.sh
#
# Missing Debian packages are installed with apt-get (as root). Builds go to
# build-release/NAME. The maintainer named in the .debs comes from DEBFULLNAME
# and DEBEMAIL, as for Debian's own tools.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist=$root/dist
builds=$root/build-release
jobs=$(nproc)
version=$(sed -n 's/^project(bitpulse VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

scripts/need-packages.sh cmake make g++ dpkg-dev file g++-12-aarch64-linux-gnu \
  g++-12-arm-linux-gnueabihf g++-12-arm-linux-gnueabi g++-mingw-w64-x86-64 \
  clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32

rm -rf "$dist"
mkdir -p "$dist" "$builds"

# build NAME TOOLCHAIN|- GENERATOR [CMAKE OPTION...]: one build and its package.
build() {
  local name=$1 toolchain=$2 generator=$3
  shift 3
  local dir=$builds/$name
  local options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBITPULSE_WERROR=ON "$@")
  [ "$toolchain" = - ] || options+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/$toolchain.cmake")
  echo "=== $name"
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" "${options[@]}" >/dev/null
  cmake --build "$dir" --parallel "$jobs" --target bitpulse bitpulse-decode >/dev/null
  (cd "$dir" && cpack -G "$generator" -B "$dir/package" >/dev/null)
  local extension
  case $generator in
    DEB) extension=deb ;;
    TGZ) extension=tar.gz ;;
    ZIP) extension=zip ;;
  esac
  cp "$dir"/package/*."$extension" "$dist"/
}

build deb-amd64 - DEB
build deb-arm64 aarch64-linux-gnu DEB
build deb-armhf arm-linux-gnueabihf DEB
build static-x86_64 - TGZ -DBITPULSE_STATIC=ON -DBITPULSE_ARCHIVE_SYSTEM=linux-x86_64
build static-aarch64 aarch64-linux-gnu TGZ -DBITPULSE_STATIC=ON -DBITPULSE_ARCHIVE_SYSTEM=linux-aarch64
build static-armv6 armv6-linux-gnueabi TGZ -DBITPULSE_ARCHIVE_SYSTEM=linux-armv6
build windows-x86_64 mingw-w64-x86_64 ZIP -DBITPULSE_ARCHIVE_SYSTEM=windows-x86_64

# The web page: its folder, with the licence, as a .zip.
if [ -d "$root/web" ]; then
  echo "=== web"
  dir=$builds/web
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/wasm32-wasi.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" --parallel "$jobs" >/dev/null
  page=$dir/bitpulse-$version-web
  mkdir -p "$page"
  cp "$dir"/web/* "$root/LICENSE" "$page"/
  (cd "$dir" && cmake -E tar cf "$dist/bitpulse-$version-web.zip" --format=zip "bitpulse-$version-web")
else
  echo "=== web: skipped, there is no web page yet"
fi

(cd "$dist" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
echo "=== dist"
ls -l "$dist"
