#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Cross builds for the device's two word sizes, with Debian's cross
# compilers: the whole test suite runs under qemu user-mode emulation
# (CMAKE_CROSSCOMPILING_EMULATOR, no binfmt), GoogleTest compiled for the
# target from Debian's sources, the demo plays a short stream. The 32-bit
# one twice, each size said explicitly (presets arm32 and arm32-time64):
# with 32-bit time_t (-D_TIME_BITS=32), and with 64-bit time_t as Debian 13
# armhf, Yocto 5.0 and Buildroot's BR2_TIME_BITS_64 build everything
# (-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64; its own ABI baseline). Then
# 32-bit board builds (32-bit time_t in CFLAGS/CXXFLAGS) as a board support
# package makes them, with a toolchain file of the board's kind that sets
# no flags:
# against a sysroot (the target's C library plus the stand-ins, installed
# there with their teec.pc), through pkg-config and with the client named
# by its path as the board sees it (/usr/lib/<triplet>/libteec.so, a
# multiarch layout), installed into it, and consumed by consumer/, built
# with find_package and with pkg-config and run under emulation, there and
# from a copy of the sysroot in another folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs cross

. .ci/board.sh
deps build cross

# The 32-bit presets say their time size (-D_TIME_BITS=32, or 64 with
# large files): Debian 13's compiler would otherwise default to 64.
for config in arm32 arm32-time64 arm64; do
  preset=$config
  case $config in
  arm32) triplet=arm-linux-gnueabihf qemu=qemu-arm board_machine=ARM time_t=4 timeb=12 flags=-D_TIME_BITS=32 ;;
  arm32-time64) triplet=arm-linux-gnueabihf qemu=qemu-arm board_machine=ARM time_t=8 timeb=16 flags="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64" ;;
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 board_machine=AArch64 flags="" ;;
  esac
  dir="$out/$config"
  start=$SECONDS
  rm -rf "$dir"
  mkdir -p "$dir"
  progress "$config ($triplet${flags:+, $flags}): configure and build"
  cmake --preset "$preset" -B "$dir" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
  if [ "$triplet" = arm-linux-gnueabihf ]; then
    # The device's word size and the configuration's time_t, with the
    # flags given and the large files the project adds.
    cached=$(sed -n 's/^CMAKE_C_FLAGS:STRING=//p' "$dir/CMakeCache.txt")
    grep -qF -- "$flags" <<<"$cached" || { echo "$config: the build's flags '$cached' lack the preset's '$flags'"; exit 1; }
    # shellcheck disable=SC2086 # the cached flags are separate words
    printf '%s\n' '#include <stddef.h>' '#include <sys/timeb.h>' '#include <time.h>' \
      "_Static_assert(sizeof(time_t) == $time_t && sizeof(struct timeb) == $timeb, \"time_t\");" \
      '_Static_assert(sizeof(void *) == 4 && sizeof(size_t) == 4, "32-bit pointers and sizes");' |
      "$triplet-gcc" $cached -D_FILE_OFFSET_BITS=64 -fsyntax-only -x c -
    bits=$(sed -n 's/^VARNOK_TIME_BITS:INTERNAL=//p' "$dir/CMakeCache.txt")
    [ "$bits" = $((time_t * 8)) ] || { echo "$config: the build records $bits-bit time_t"; exit 1; }
    grep -qx "#define VARNOK_TIME_BITS $bits" "$dir/DRM/security_utility/CATA_utility/varnok/include/varnok_config.h" ||
      { echo "$config: varnok_config.h does not state $bits-bit time_t"; exit 1; }
  fi
  # Built for the target, not for the host: the library and varnok-doctor.
  board_readelf=$triplet-readelf
  for built in "$board_library" "$board_doctor"; do
    check_machine "$dir/$built"
  done
  progress "$config: the suite under $qemu, $jobs at once"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error --output-junit "$(ctest_junit "$dir")" \
    >"$dir/test.log" 2>&1 || { cat "$dir/test.log"; exit 1; }
  grep -E '^[0-9]+% tests passed|^Total Test time' "$dir/test.log"
  grep -q '^ *[0-9/]* *Test *#[0-9]*: wall_clock\..* Passed' "$dir/test.log" ||
    { echo "$config: the wall-clock samples were not checked"; exit 1; }
  skipped_report "$config" "$(ctest_junit "$dir")"
  # The loader and the C library from the cross root only (see
  # cmake/linux-gnu-cross.cmake).
  "$qemu" -L "/usr/$triplet" -E LD_LIBRARY_PATH=/lib "$dir/demo/varnok_demo" --buffers 64 --latency-us 0 >"$dir/demo.log"
  tail -n 2 "$dir/demo.log"
  echo "$config: $((SECONDS - start)) s"
done

start=$SECONDS
progress "arm32 board builds against a sysroot: build, install, varnok-doctor and consumer/ both ways under qemu-arm"
sysroot="$out/sysroot"
rm -rf "$sysroot"
mkdir -p "$sysroot/usr"
cp -a /usr/arm-linux-gnueabihf/include /usr/arm-linux-gnueabihf/lib "$sysroot/usr/"
ln -s usr/lib "$sysroot/lib"
# The C library's linker scripts name the cross compiler's folder.
mkdir -p "$sysroot/usr/arm-linux-gnueabihf"
ln -s ../lib "$sysroot/usr/arm-linux-gnueabihf/lib"
DESTDIR="$sysroot" cmake --install "$out/arm32" --component stand-ins --prefix /usr >/dev/null
# The client once more where a multiarch board keeps it (Debian's
# usr/lib/<triplet>), its header in usr/include.
mkdir -p "$sysroot/usr/lib/arm-linux-gnueabihf"
cp -a "$sysroot"/usr/lib/libteec.so* "$sysroot/usr/lib/arm-linux-gnueabihf/"
# A toolchain file as a board's SDK writes it (Yocto's, Buildroot's): the
# compilers, the sysroot and where to look, no flags.
toolchain="$out/board-toolchain.cmake"
cat >"$toolchain" <<EOT
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOT
board_out=$out
board_cmake=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_SYSROOT="$sysroot")
# The time size in the flags of the build's environment, as a board's SDK
# sets them: 32 bits, whatever the compiler's default (Debian 13's is 64).
export CFLAGS=-D_TIME_BITS=32 CXXFLAGS=-D_TIME_BITS=32
board_cc=(arm-linux-gnueabihf-gcc --sysroot="$sysroot" "$CFLAGS")
# The loader and every library come from the sysroot, as on the board (the
# host's ld.so.cache may name its own multiarch C library).
board_emulator=(qemu-arm -L "$sysroot" -E LD_LIBRARY_PATH=/usr/lib)
board_readelf=arm-linux-gnueabihf-readelf
board_nm=arm-linux-gnueabihf-nm
board_machine=ARM
board_flow arm32 "$sysroot" pkg-config
grep -qx "Requires.private: teec" "$sysroot/usr/lib/pkgconfig/varnok.pc" ||
  board_fail "varnok.pc does not require the module found privately: $(grep Requires "$sysroot/usr/lib/pkgconfig/varnok.pc")"
board_flow arm32-path "$sysroot" /usr/lib/arm-linux-gnueabihf/libteec.so
grep -qx "Libs.private: -lteec" "$sysroot/usr/lib/pkgconfig/varnok.pc" ||
  board_fail "varnok.pc does not name the client's library privately: $(grep Libs "$sysroot/usr/lib/pkgconfig/varnok.pc")"
cache="$out/board-arm32-path/CMakeCache.txt"
grep -qx "VARNOK_TEE_CLIENT_INCLUDE_DIR:PATH=$sysroot/usr/include" "$cache" ||
  board_fail "the client's header was not found in the sysroot's usr/include: $(grep '^VARNOK_TEE_CLIENT_INCLUDE_DIR' "$cache")"
echo "arm32 board builds: library and doctor only, installed into the sysroot, consumed both ways there and moved: $((SECONDS - start)) s"
