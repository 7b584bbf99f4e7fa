#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Cross builds for the device's two word sizes, with Debian's cross
# compilers: the whole test suite runs under qemu user-mode emulation
# (CMAKE_CROSSCOMPILING_EMULATOR, no binfmt), GoogleTest compiled for the
# target from Debian's sources, the demo plays a short stream. Then a
# 32-bit board build as a board support package makes it: against a
# sysroot (the target's C library plus the stand-ins, installed there with
# their teec.pc), installed into it, and consumed there by consumer/, built
# with find_package and with pkg-config and run under emulation.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
out="${VARNOK_STAGE_DIR:-$src/build-ci}/cross"
jobs=$(nproc)

. .ci/common.sh
. .ci/board.sh
deps build cross

for preset in arm32 arm64; do
  case $preset in
  arm32) triplet=arm-linux-gnueabihf qemu=qemu-arm board_machine=ARM ;;
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 board_machine=AArch64 ;;
  esac
  dir="$out/$preset"
  start=$SECONDS
  rm -rf "$dir"
  mkdir -p "$dir"
  progress "$preset ($triplet): configure and build"
  cmake --preset "$preset" -B "$dir" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
  if [ "$preset" = arm32 ]; then
    # The device's word size, with the flags the toolchain file gives.
    flags=$(sed -n 's/^CMAKE_C_FLAGS:STRING=//p' "$dir/CMakeCache.txt")
    # shellcheck disable=SC2086 # the cached flags are separate words
    printf '%s\n' '#include <stddef.h>' '#include <sys/timeb.h>' '#include <time.h>' \
      '_Static_assert(sizeof(time_t) == 4 && sizeof(struct timeb) == 12, "32-bit time");' \
      '_Static_assert(sizeof(void *) == 4 && sizeof(size_t) == 4, "32-bit pointers and sizes");' |
      "$triplet-gcc" $flags -fsyntax-only -x c -
  fi
  # Built for the target, not for the host: the library and varnok-doctor.
  board_readelf=$triplet-readelf
  for built in "$board_library" "$board_doctor"; do
    check_machine "$dir/$built"
  done
  progress "$preset: the suite under $qemu, $jobs at once"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error --output-junit "$(ctest_junit "$dir")" \
    >"$dir/test.log" 2>&1 || { cat "$dir/test.log"; exit 1; }
  grep -E '^[0-9]+% tests passed|^Total Test time' "$dir/test.log"
  skipped_report "$preset" "$(ctest_junit "$dir")"
  "$qemu" -L "/usr/$triplet" "$dir/tools/varnok_demo" --buffers 64 --latency-us 0 >"$dir/demo.log"
  tail -n 2 "$dir/demo.log"
  echo "$preset: $((SECONDS - start)) s"
done

start=$SECONDS
progress "arm32 board build against a sysroot: build, install, varnok-doctor and consumer/ both ways under qemu-arm"
sysroot="$out/sysroot"
rm -rf "$sysroot"
mkdir -p "$sysroot/usr"
cp -a /usr/arm-linux-gnueabihf/include /usr/arm-linux-gnueabihf/lib "$sysroot/usr/"
ln -s usr/lib "$sysroot/lib"
# The C library's linker scripts name the cross compiler's folder.
mkdir -p "$sysroot/usr/arm-linux-gnueabihf"
ln -s ../lib "$sysroot/usr/arm-linux-gnueabihf/lib"
DESTDIR="$sysroot" cmake --install "$out/arm32" --component stand-ins --prefix /usr >/dev/null
board_out=$out
board_cmake=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-linux-gnueabihf.cmake" -DCMAKE_SYSROOT="$sysroot")
board_cc=(arm-linux-gnueabihf-gcc --sysroot="$sysroot")
# The loader and every library come from the sysroot, as on the board.
board_emulator=(qemu-arm -L "$sysroot")
board_readelf=arm-linux-gnueabihf-readelf
board_nm=arm-linux-gnueabihf-nm
board_machine=ARM
board_flow arm32 "$sysroot" pkg-config
echo "arm32 board build: library and doctor only, installed into the sysroot, consumed both ways: $((SECONDS - start)) s"
