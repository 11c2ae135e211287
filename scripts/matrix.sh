#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every program and runs the whole test suite in every configuration,
# with warnings as errors, then checks that all of them turn the same tape
# image into the same bytes (bitpulse's WAV file and bitpulse-play's), and
# read the same tape image back from the sample WAV file.
#
#   scripts/matrix.sh [gcc] [clang] [asan] [i386] [s390x] [aarch64] [armhf] [armv6] [windows]
#
# With no names, all of them. Missing Debian packages are installed with
# apt-get (as root). Builds go to build-matrix/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-matrix
jobs=$(nproc)

configs=("$@")
[ "${#configs[@]}" -gt 0 ] || configs=(gcc clang asan i386 s390x aarch64 armhf armv6 windows)

packages_for() {
  case $1 in
    gcc | asan) echo g++ ;;
    clang) echo clang ;;
    # Not gcc-multilib: Debian's cross compilers conflict with it.
    i386) echo g++-12-multilib ;;
    s390x) echo g++-12-s390x-linux-gnu qemu-user ;;
    # With ALSA's library of the architecture, as the Raspberry Pi packages play.
    aarch64) echo g++-12-aarch64-linux-gnu qemu-user libasound2-dev:arm64 ;;
    armhf) echo g++-12-arm-linux-gnueabihf qemu-user libasound2-dev:armhf ;;
    armv6) echo g++-12-arm-linux-gnueabi qemu-user ;;
    windows) echo g++-mingw-w64-x86-64 wine wine64 ;;
    *) echo "unknown configuration: $1" >&2; exit 2 ;;
  esac
}

for config in "${configs[@]}"; do packages_for "$config" >/dev/null; done
# shellcheck disable=SC2046 # one word a package
scripts/need-packages.sh cmake make python3 libgtest-dev googletest libasound2-dev alsa-utils \
  $(for config in "${configs[@]}"; do packages_for "$config"; done)

# The same tape image for every configuration.
sample=$out/sample.bin
mkdir -p "$out"
python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(600).randbytes(300000))' >"$sample"

export WINEDEBUG=-all
# No .NET or HTML engines in a new wine prefix: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
declare -A digests play_digests decoded seconds
for config in "${configs[@]}"; do
  start=$(date +%s)
  dir=$out/$config
  echo "=== $config"
  options=(-DBITPULSE_WERROR=ON)
  case $config in
    gcc) options+=(-DCMAKE_CXX_COMPILER=g++) ;;
    clang) options+=(-DCMAKE_CXX_COMPILER=clang++) ;;
    asan)
      sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all"
      options+=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_CXX_FLAGS=$sanitize -fno-omit-frame-pointer" "-DCMAKE_EXE_LINKER_FLAGS=$sanitize")
      ;;
    i386 | s390x | aarch64) options+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/$config-linux-gnu.cmake") ;;
    armhf) options+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/arm-linux-gnueabihf.cmake") ;;
    armv6) options+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/armv6-linux-gnueabi.cmake") ;;
    windows) options+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/mingw-w64-x86_64.cmake") ;;
  esac
  cmake -S "$root" -B "$dir" "${options[@]}" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
  launcher=()
  program=$dir/bitpulse
  play=$dir/bitpulse-play
  decode=$dir/bitpulse-decode
  case $config in
    s390x) launcher=(qemu-s390x -L /usr/s390x-linux-gnu) ;;
    aarch64) launcher=(qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/lib) ;;
    armhf) launcher=(qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/lib) ;;
    armv6) launcher=(qemu-arm -cpu arm1176) ;;
    windows)
      launcher=(wine)
      program=$dir/bitpulse.exe
      play=$dir/bitpulse-play.exe
      decode=$dir/bitpulse-decode.exe
      # The first start of wine sets up its prefix; do it outside the tests.
      wineboot --init >/dev/null 2>&1 || true
      wineserver --wait || true
      ;;
  esac
  ctest --test-dir "$dir" --output-on-failure --parallel "$jobs"
  (cd "$out" && "${launcher[@]}" "$program" sample.bin "sample-$config.wav")
  digests[$config]=$(sha256sum <"$out/sample-$config.wav" | cut -d' ' -f1)
  (cd "$out" && "${launcher[@]}" "$play" sample.bin "sample-play-$config.wav")
  play_digests[$config]=$(sha256sum <"$out/sample-play-$config.wav" | cut -d' ' -f1)
  # The sample WAV file as every configuration wrote it, read back by this
  # one: the tape image itself.
  (cd "$out" && "${launcher[@]}" "$decode" --quiet "sample-${configs[0]}.wav" "sample-$config.bin")
  decoded[$config]=$(sha256sum <"$out/sample-$config.bin" | cut -d' ' -f1)
  seconds[$config]=$(($(date +%s) - start))
done

echo "=== the same tape image in every configuration"
first=${digests[${configs[0]}]}
first_play=${play_digests[${configs[0]}]}
tape=$(sha256sum <"$sample" | cut -d' ' -f1)
status=0
printf '%-8s %-64s  %-64s\n' "" bitpulse bitpulse-play
for config in "${configs[@]}"; do
  printf '%-8s %s  %s  %4d s\n' "$config" "${digests[$config]}" "${play_digests[$config]}" \
    "${seconds[$config]}"
  printf '%-8s %s  decoded\n' "" "${decoded[$config]}"
  [ "${digests[$config]}" = "$first" ] || status=1
  [ "${play_digests[$config]}" = "$first_play" ] || status=1
  [ "${decoded[$config]}" = "$tape" ] || status=1
done
[ "$status" = 0 ] && echo "all identical" || echo "outputs differ" >&2
exit "$status"
