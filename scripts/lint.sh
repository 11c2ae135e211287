#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Static analysis of the project's own code, all of which must be clean:
# clang-format (the layout), clang-tidy (.clang-tidy's checks, on the POSIX
# and on the Windows platform code), cppcheck, and shellcheck on the scripts.
#
#   scripts/lint.sh
#
# Missing Debian packages are installed with apt-get (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/need-packages.sh cmake g++ libgtest-dev clang-format clang-tidy cppcheck shellcheck \
  g++-mingw-w64-x86-64

shopt -s globstar
sources=(src/**/*.cpp src/**/*.hpp tests/unit/*.cpp tests/e2e/*.cpp web/exports.cpp web/media_rate.cpp
  web/media_rate.hpp bench/bytewise.c)
# Everything but the Windows side, which is checked against MinGW-w64's headers.
posix_sources=()
for file in src/**/*.cpp tests/unit/*.cpp tests/e2e/*.cpp; do
  case $file in
    src/platform/windows.cpp | src/platform/audio_windows.cpp) ;;
    *) posix_sources+=("$file") ;;
  esac
done

echo "=== layers"
# The signal rules use nothing of the programs or the platform; the platform
# uses nothing of the signal rules or the programs.
layers=$(grep -n '#include "\(platform\|programs\)/' src/signal/**/*.[ch]pp || true)
layers+=$(grep -n '#include "\(signal\|programs\)/' src/platform/*.[ch]pp || true)
if [ -n "$layers" ]; then
  echo "$layers"
  exit 1
fi

echo "=== clang-format"
clang-format --dry-run -Werror "${sources[@]}"

echo "=== clang-tidy"
cmake -S . -B build-lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
clang-tidy -p build-lint --quiet "${posix_sources[@]}"
# The page's own module (the rest of it is the programs' code).
clang-tidy --quiet web/media_rate.cpp -- -std=c++17
# The Windows side, against MinGW-w64's headers.
mingw=/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++
clang-tidy --quiet src/platform/windows.cpp src/platform/audio_windows.cpp -- \
  --target=x86_64-w64-windows-gnu -std=c++17 -D_WIN32_WINNT=0x0601 -DUNICODE -D_UNICODE -Isrc \
  -isystem "$mingw" -isystem "$mingw/x86_64-w64-mingw32" -isystem /usr/x86_64-w64-mingw32/include

echo "=== cppcheck"
cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
  --std=c++17 --quiet --library=googletest -Isrc src tests/unit tests/e2e/fault_injection.cpp \
  web/exports.cpp web/media_rate.cpp bench/bytewise.c

echo "=== shellcheck"
shellcheck scripts/*.sh .ci/run

echo "all clean"
