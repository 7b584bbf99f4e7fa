#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The integration guide's board build from Debian's cross packages
# (docs/integration.md), as scripts/debian-sysroot.sh makes it: a sysroot
# for arm64 and one for armhf from the packages of the machine's Debian
# release (12 or 13; armhf with 32-bit time_t, said explicitly since
# Debian 13's compiler defaults to 64), the library built
# against Debian's OP-TEE client there, installed with DESTDIR, consumer/
# built both ways and run under qemu with the sysroot's loader; for arm64
# once more with a board-style toolchain file (clang, everything from the
# sysroot). The commands docs/integration.md shows are checked against
# those the script ran for arm64.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs debian-sysroot

# apt-get download needs the architectures in dpkg and in apt's lists.
foreign_architectures arm64 armhf
deps build cross
ensure_packages clang

rm -rf "$out"
mkdir -p "$out"
for run in arm64 armhf arm64-clang; do
  arch=${run%%-*}
  args=(--build "$out/$run")
  [ "$run" != arm64-clang ] || args+=(--toolchain docs/examples/clang-aarch64-linux-gnu.cmake)
  flags=""
  [ "$arch" != armhf ] || flags=-D_TIME_BITS=32
  start=$SECONDS
  progress "$run: sysroot from Debian's packages, board build, install, consumer/ under qemu${flags:+ ($flags)}"
  CFLAGS="$flags" CXXFLAGS="$flags" scripts/debian-sysroot.sh "${args[@]}" "$arch" "$out/sysroot-$run" -DVARNOK_WERROR=ON \
    >"$out/$run.log" 2>&1 || { cat "$out/$run.log"; exit 1; }
  grep '^debian-sysroot.sh: ' "$out/$run.log"
  if [ -n "$flags" ]; then
    grep -qx '#define VARNOK_TIME_BITS 32' "$out/$run/board/DRM/security_utility/CATA_utility/varnok/include/varnok_config.h" ||
      { echo "$run: the board build did not keep 32-bit time_t"; exit 1; }
  fi
  echo "$run: $((SECONDS - start)) s"
done

# Every command the script printed for arm64 is in the guide, written with
# $SYSROOT, $BUILD and paths from the top of the clone; the unpacking
# (a loop there) and the pkg-config build (its flags in $flags) aside.
progress "docs/integration.md against the commands of the arm64 run"
doc=$(sed -e ':a' -e '/\\$/{N;s/\\\n *//;ba' -e '}' docs/integration.md)
missing=0
# shellcheck disable=SC2016 # the guide's variables, written as they are
while IFS= read -r line; do
  cmd=${line#+ }
  cmd=${cmd% -DVARNOK_WERROR=ON} # CI's own addition
  cmd=${cmd//"$out/sysroot-arm64"/'$SYSROOT'}
  cmd=${cmd//"$out/arm64"/'$BUILD'}
  cmd=${cmd//"-S $src "/"-S . "}
  cmd=${cmd//"TOOLCHAIN_FILE=$src/"/'TOOLCHAIN_FILE=$PWD/'}
  cmd=${cmd//"$src/"/}
  case $cmd in "dpkg -x "* | "aarch64-linux-gnu-gcc "*) continue ;; esac
  if ! grep -qF -- "$cmd" <<<"$doc"; then
    echo "not in docs/integration.md: $cmd"
    missing=1
  fi
done < <(grep '^+ ' "$out/arm64.log")
[ "$missing" -eq 0 ] || exit 1
echo "docs/integration.md: every command of the arm64 run is there"
