#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Install and consume, as a board support package and a media stack would:
#  1. a host build installs to a prefix with the stand-ins; consumer/ is
#     built against it with find_package(varnok) and with pkg-config, and
#     runs against the simulated trusted application;
#  2. the runtime component alone is what a device image takes, the tools
#     component alone is varnok-doctor;
#  3. the stand-ins go into a fake board sysroot with their own teec.pc; a
#     board build links them from there (through pkg-config, and once more
#     with the library's path), builds the library and varnok-doctor only,
#     installs into the sysroot and is consumed the same way, there and from
#     a copy of the sysroot in another folder; the installed package files
#     name no path of the build machine (.ci/board.sh);
#  4. the same against a client of the older names (libteec.pc, libHalvex.so).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs install

. .ci/board.sh
deps build

rm -rf "$out"
mkdir -p "$out/files"
board_out=$out
board_cmake=()
board_cc=(cc)
board_emulator=()
board_readelf="readelf"
board_nm="nm"
board_machine=$(readelf -h /bin/sh | sed -n 's/^ *Machine: *//p')

echo "-- host install with the stand-ins"
prefix="$out/prefix"
# The installed library's files lie in the stage's own folder, never in
# /Customer or /tmp.
cmake -S . -B "$out/host" -DVARNOK_WERROR=ON -DVARNOK_BUILD_TESTS=OFF -DVARNOK_BUILD_TOOLS=OFF -DVARNOK_BUILD_BENCH=OFF \
  -DVARNOK_UUID_FILE="$out/files/OPTEE_UUID" -DVARNOK_LEVEL_FILE="$out/files/varnok.ini" \
  -DVARNOK_PROFILE_FILE="$out/files/decrypt_profile.txt" -DVARNOK_INSTALL_STAND_INS=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
cmake --build "$out/host" -j"$jobs" >/dev/null
cmake --install "$out/host" >/dev/null
[ "$(readlink "$prefix/lib/libvarnok.so")" = libvarnok.so.1 ] || board_fail "libvarnok.so is not a link to libvarnok.so.1"
[ "$(readlink "$prefix/lib/libvarnok.so.1")" = libvarnok.so.1.0.0 ] || board_fail "libvarnok.so.1 is not a link to libvarnok.so.1.0.0"
check_installed "$prefix" runtime development tools stand-ins
CMAKE_PREFIX_PATH="$prefix" PKG_CONFIG_PATH="$prefix/lib/pkgconfig" consume host "$prefix/lib"

echo "-- device image: the runtime component; the doctor: the tools component"
check_component_alone "$out/host" runtime
check_component_alone "$out/host" tools

echo "-- board build against a fake sysroot"
sysroot="$out/sysroot"
DESTDIR="$sysroot" cmake --install "$out/host" --component stand-ins --prefix /usr >/dev/null
board_flow pkg-config "$sysroot" pkg-config
board_flow libteec.so "$sysroot" "$sysroot/usr/lib/libteec.so"
grep -qx "Libs.private: -lteec" "$sysroot/usr/lib/pkgconfig/varnok.pc" ||
  board_fail "varnok.pc does not name the client's library privately: $(grep Libs "$sysroot/usr/lib/pkgconfig/varnok.pc")"

echo "-- board build against a client of the older names: libteec.pc, libHalvex.so"
# Upstream clients before 2024 install libteec.pc; some boards name the
# translation libHalvex.so. The stand-ins are installed under those names
# (the library file keeps its own SONAME, found at run time beside it).
old="$out/sysroot-old"
DESTDIR="$old" cmake --install "$out/host" --component stand-ins --prefix /usr >/dev/null
sed 's/^Name: teec$/Name: libteec/' "$old/usr/lib/pkgconfig/teec.pc" >"$old/usr/lib/pkgconfig/libteec.pc"
rm "$old/usr/lib/pkgconfig/teec.pc"
mkdir -p "$old/runtime"
mv "$old/usr/lib/libhalvex.so" "$old/runtime/libhalvex.so"
cp "$old/runtime/libhalvex.so" "$old/usr/lib/libHalvex.so"
# The CMake-built consumer needs the rpath-link to the translation's own
# name too, which the pkg-config build gets from consume().
LDFLAGS="-Wl,-rpath-link,$old/runtime" board_flow old-names "$old" pkg-config "$old/runtime"
grep -q "libHalvex.so" "$out/board-old-names/CMakeCache.txt" || board_fail "libHalvex.so was not found"
grep -qx "Requires.private: libteec" "$old/usr/lib/pkgconfig/varnok.pc" ||
  board_fail "varnok.pc does not require the module found: $(grep Requires "$old/usr/lib/pkgconfig/varnok.pc")"
echo "install: passed"
