#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Writes the ABI baseline of a built libvarnok (its exports, symbol version
# and the types they reach) for that library's architecture (VARNOK_ABI_ARCH:
# arm32-time64 for 32-bit ARM with 64-bit time_t), for an intended change of
# the shipped interface. Needs abigail-tools.
#   scripts/abi-baseline.sh BUILD_DIR [BUILD_DIR...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -eq 0 ]; then
  echo "usage: scripts/abi-baseline.sh BUILD_DIR [BUILD_DIR...]   (a build with debug information)" >&2
  exit 2
fi
headers=DRM/security_utility/CATA_utility/varnok
for build in "$@"; do
  lib="$build/$headers/libvarnok.so.1"
  [ -f "$lib" ] || { echo "no $lib: build it first" >&2; exit 1; }
  arch=$(grep -m1 '^VARNOK_ABI_ARCH:' "$build/CMakeCache.txt" | cut -d= -f2 || true)
  [ -n "$arch" ] || { echo "$build/CMakeCache.txt names no VARNOK_ABI_ARCH" >&2; exit 1; }
  out="$headers/abi/libvarnok-$arch.abi"
  abidw --drop-private-types --no-corpus-path --short-locs --no-comp-dir-path \
    --headers-dir "$headers" --header-file "$headers/varnok.h" "$lib" >"$out"
  echo "wrote $out"
done
