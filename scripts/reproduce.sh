#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Checks that a release is reproducible: builds it again with
# scripts/release.sh in a fresh clone of this commit, in a temporary folder,
# and compares the SHA256SUMS it gives with DIST's (default dist/), byte for
# byte. On a difference it says which files differ, and keeps both.
#
#   scripts/release.sh && scripts/reproduce.sh [DIST]
set -euo pipefail
cd "$(dirname "$0")/.."
dist=$(realpath "${1:-dist}")
if [ ! -f "$dist/SHA256SUMS" ]; then
  echo "no $dist/SHA256SUMS: run scripts/release.sh first" >&2
  exit 2
fi
git diff --quiet HEAD || echo "note: changes not committed are not in the clone" >&2
commit=$(git rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/bitpulse-reproduce.XXXXXX")
git clone --quiet --no-local --no-checkout . "$work/bitpulse"
git -C "$work/bitpulse" checkout --quiet "$commit"
echo "=== the release again, in $work/bitpulse"
"$work/bitpulse/scripts/release.sh"
if cmp -s "$dist/SHA256SUMS" "$work/bitpulse/dist/SHA256SUMS"; then
  echo "=== reproduced: the same SHA256SUMS, byte for byte"
  rm -rf "$work"
else
  echo "=== not reproduced: these files differ (both kept, $dist and $work/bitpulse/dist)" >&2
  diff "$dist/SHA256SUMS" "$work/bitpulse/dist/SHA256SUMS" >&2 || true
  exit 1
fi
