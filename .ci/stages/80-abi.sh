#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The shipped interface of every libvarnok that the earlier steps built
# (host, board builds, cross builds, header variants) against the committed
# baseline of its architecture (32-bit ARM with 64-bit time_t has one of
# its own: arm32-time64), with libabigail's abidiff: an accidental
# change of exports, symbol version or record layouts fails here. Sanitizer
# builds are not shipped and are left out.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs

deps test

checked=0
while IFS= read -r lib; do
  build=${lib%/DRM/security_utility/CATA_utility/varnok/libvarnok.so.1}
  cache="$build/CMakeCache.txt"
  [ -f "$cache" ] || continue
  grep -q '^VARNOK_SANITIZE:BOOL=ON' "$cache" && continue
  arch=$(sed -n 's/^VARNOK_ABI_ARCH:INTERNAL=//p' "$cache")
  [ -n "$arch" ] || { echo "abi: $cache names no architecture"; exit 1; }
  cmake -DABIDIFF="$(command -v abidiff)" -DLIBRARY="$lib" \
    -DBASELINE="$src/DRM/security_utility/CATA_utility/varnok/abi/libvarnok-$arch.abi" \
    -DHEADERS="$src/DRM/security_utility/CATA_utility/varnok" -P tests/library_abi.cmake >/dev/null
  echo "abi: ${build#"$src"/} ($arch) as in the baseline"
  checked=$((checked + 1))
done < <(find "$src/build" "$out" -path '*/DRM/security_utility/CATA_utility/varnok/libvarnok.so.1' 2>/dev/null | sort)
[ "$checked" -gt 0 ] || { echo "abi: no library built to check"; exit 1; }
echo "abi: $checked libraries checked"
