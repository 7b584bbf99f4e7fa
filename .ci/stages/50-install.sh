#!/usr/bin/env bash
# Install and consume, as a board support package and a media stack would:
#  1. a host build installs to a prefix with the stand-ins; consumer/ is
#     built against it with find_package(varnok) and with pkg-config, and
#     runs against the simulated trusted application;
#  2. the runtime component alone is what a device image takes;
#  3. the stand-ins go into a fake board sysroot with their own teec.pc; a
#     board build links them from there (through pkg-config, and once more
#     with the library's path), installs into the sysroot and is consumed
#     the same way.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
out="${VARNOK_STAGE_DIR:-$src/build-ci}/install"
jobs=$(nproc)

. .ci/common.sh
deps build

rm -rf "$out"
mkdir -p "$out/files"
# The installed library's files lie in the stage's own folder, never in
# /Customer or /tmp.
files=(-DVARNOK_UUID_FILE="$out/files/OPTEE_UUID" -DVARNOK_LEVEL_FILE="$out/files/varnok.ini"
  -DVARNOK_PROFILE_FILE="$out/files/decrypt_profile.txt")
only_library=(-DVARNOK_WERROR=ON -DVARNOK_BUILD_TESTS=OFF -DVARNOK_BUILD_TOOLS=OFF -DVARNOK_BUILD_BENCH=OFF)

fail() {
  echo "install: $*" >&2
  exit 1
}

# consume <name> <library folders...>: builds consumer/ both ways against
# what CMAKE_PREFIX_PATH and PKG_CONFIG_* point at, and runs it.
consume() {
  local name=$1
  shift
  local libs
  libs=$(IFS=:; echo "$*")
  local dir="$out/consumer-$name"
  cmake -S consumer -B "$dir" >/dev/null
  cmake --build "$dir" >/dev/null
  # The linker looks for libvarnok's own dependencies on the rpath-link.
  # shellcheck disable=SC2046 # pkg-config prints separate flags
  cc -std=c99 -Wall -Wextra -Wpedantic -Wconversion -Wformat=2 -Werror consumer/main.c \
    $(pkg-config --cflags --libs varnok) -Wl,-rpath-link,"$libs" -o "$dir/varnok_consumer_pc"
  for exe in "$dir/varnok_consumer" "$dir/varnok_consumer_pc"; do
    LD_LIBRARY_PATH="$libs" "$exe" >"$exe.log" || { cat "$exe.log"; fail "$exe failed"; }
    grep -qx "consumer: stream done" "$exe.log" || { cat "$exe.log"; fail "$exe did not finish"; }
  done
  echo "consumer ($name): find_package and pkg-config builds ran"
}

echo "-- host install with the stand-ins"
prefix="$out/prefix"
cmake -S . -B "$out/host" "${only_library[@]}" "${files[@]}" -DVARNOK_INSTALL_STAND_INS=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
cmake --build "$out/host" -j"$jobs" >/dev/null
cmake --install "$out/host" >/dev/null
[ "$(readlink "$prefix/lib/libvarnok.so")" = libvarnok.so.1 ] || fail "libvarnok.so is not a link to libvarnok.so.1"
[ "$(readlink "$prefix/lib/libvarnok.so.1")" = libvarnok.so.1.0.0 ] || fail "libvarnok.so.1 is not a link to libvarnok.so.1.0.0"
for f in include/varnok.h include/tee_client_api.h lib/pkgconfig/varnok.pc lib/pkgconfig/teec.pc \
  lib/cmake/varnok/varnokConfig.cmake lib/cmake/varnok/varnokConfigVersion.cmake lib/libteec.so.1; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
[ ! -e "$prefix/include/varnok_ta.h" ] || fail "varnok_ta.h is not for consumers"
CMAKE_PREFIX_PATH="$prefix" PKG_CONFIG_PATH="$prefix/lib/pkgconfig" consume host "$prefix/lib"

echo "-- device image: the runtime component"
cmake --install "$out/host" --component runtime --prefix "$out/image" >/dev/null
image=$(cd "$out/image" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$image" = "./lib ./lib/libvarnok.so.1 ./lib/libvarnok.so.1.0.0 " ] || fail "runtime component holds: $image"

echo "-- board build against a fake sysroot"
sysroot="$out/sysroot"
DESTDIR="$sysroot" cmake --install "$out/host" --component stand-ins --prefix /usr >/dev/null
export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sysroot"
unset PKG_CONFIG_PATH
for client in pkg-config "$sysroot/usr/lib/libteec.so"; do
  board="$out/board-$(basename "$client")"
  cmake -S . -B "$board" "${files[@]}" -DVARNOK_WERROR=ON -DVARNOK_TEE_CLIENT="$client" -DCMAKE_PREFIX_PATH="$sysroot/usr" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$board" -j"$jobs" >/dev/null
  built=$(cd "$board" && find . -name '*.so*' -type f | sort | tr '\n' ' ')
  [ "$built" = "./DRM/security_utility/CATA_utility/varnok/libvarnok.so.1.0.0 " ] ||
    fail "the board build ($client) built more than the library: $built"
  cmake -DLIBRARY="$board/DRM/security_utility/CATA_utility/varnok/libvarnok.so.1" \
    -DREADELF=readelf -DNM=nm -P tests/library_shape.cmake >/dev/null
  echo "board build ($client): library only, shape as shipped"
done
for client in pkg-config libteec.so; do
  DESTDIR="$sysroot" cmake --install "$out/board-$client" >/dev/null
  CMAKE_PREFIX_PATH="$sysroot/usr" consume "board-$client" "$sysroot/usr/lib"
done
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
export PKG_CONFIG_LIBDIR="$old/usr/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$old"
board="$out/board-old-names"
cmake -S . -B "$board" "${files[@]}" -DVARNOK_TEE_CLIENT=pkg-config -DCMAKE_PREFIX_PATH="$old/usr" \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib -DVARNOK_WERROR=ON >"$board.log" 2>&1 ||
  { cat "$board.log"; fail "the board build with libteec.pc and libHalvex.so did not configure"; }
grep -q "libHalvex.so" "$board/CMakeCache.txt" || fail "libHalvex.so was not found"
cmake --build "$board" -j"$jobs" >/dev/null
DESTDIR="$old" cmake --install "$board" >/dev/null
grep -qx "Requires: libteec" "$old/usr/lib/pkgconfig/varnok.pc" ||
  fail "varnok.pc does not require the module found: $(grep Requires "$old/usr/lib/pkgconfig/varnok.pc")"
# The CMake-built consumer needs the rpath-link to the translation's own
# name too, which the pkg-config build gets from consume().
LDFLAGS="-Wl,-rpath-link,$old/runtime" CMAKE_PREFIX_PATH="$old/usr" \
  consume "board-old-names" "$old/usr/lib" "$old/runtime"
echo "install: passed"
