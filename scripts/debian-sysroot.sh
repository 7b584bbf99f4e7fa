#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Makes a sysroot for a Debian 12 or 13 ARM board in a folder, from Debian's
# own packages for that architecture (those of the release apt names): the
# C library and kernel headers, the C++ runtime and its headers, and
# OP-TEE's client (optee-client-dev and the runtime package it depends on:
# libteec1 in Debian 12, libteec2 in 13).
# Debian has no libhalvex: the board provides it. This script puts the
# project's stand-in there (platform/halvex, built for the target), and says
# so; it is not a board's translation.
#
#   scripts/debian-sysroot.sh [--build DIR [--toolchain FILE]] ARCH SYSROOT [CMAKE_ARG...]
#
#   ARCH      arm64 or armhf
#   SYSROOT   the folder to make: a new or empty one, or one this script
#             made before (then emptied first); its debs/ keeps the
#             packages downloaded
#   --build DIR   then also builds the library against the sysroot as a
#             board build, in DIR/board (the library and varnok-doctor),
#             installs it into the sysroot (DESTDIR), builds consumer/
#             against the installed library in DIR/consumer, and runs
#             both under qemu user-mode emulation with the sysroot's loader:
#             as on a machine without a TEE, then over the
#             project's stand-in TEE driver (built in DIR/stand-ins), a
#             whole stream
#   --toolchain FILE   builds with this CMake toolchain file (a board's own)
#             instead of the project's cmake/<triplet>.cmake; the sysroot
#             is given to it as CMAKE_SYSROOT
#   CMAKE_ARG  with --build, more arguments for the library's configure
#             (CI adds -DVARNOK_WERROR=ON)
#
# CFLAGS and CXXFLAGS, when set, go to every compile of a target program
# (on armhf the size of time_t: -D_TIME_BITS=32, or -D_TIME_BITS=64
# -D_FILE_OFFSET_BITS=64; Debian 13's compiler defaults to 64, 12's to 32).
#
# Runs from anywhere, as any user (nothing outside SYSROOT and DIR is
# written). Needs the architecture in dpkg and apt's lists (as root, once:
# dpkg --add-architecture ARCH && apt-get update), and Debian's cross
# compiler and qemu: scripts/install-deps.sh build cross. Every command that
# makes or uses the sysroot is printed before it runs.
set -euo pipefail
me=debian-sysroot.sh
src="$(cd "$(dirname "$0")/.." && pwd)"

usage() { sed -n '12,34p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

build=""
toolchain=""
if [ "${1:-}" = --build ]; then
  [ $# -ge 2 ] || usage
  build=$2
  shift 2
  if [ "${1:-}" = --toolchain ]; then
    [ $# -ge 2 ] || usage
    toolchain="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
    shift 2
  fi
fi
[ $# -ge 2 ] || usage
arch=$1
sysroot=$2
shift 2
[ $# -eq 0 ] || [ -n "$build" ] || usage
case $arch in
arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
*) echo "$me: ARCH is arm64 or armhf, not $arch" >&2; usage ;;
esac

# run COMMAND...: prints the command, each word quoted where a shell needs
# it, then runs it.
run() {
  local word line="+"
  for word in "$@"; do
    if [[ "$word" =~ ^[A-Za-z0-9_./=:+,@%-]+$ ]]; then
      line+=" $word"
    else
      line+=" '$word'" # no word here holds a quote
    fi
  done
  echo "$line" >&2
  "$@"
}

dpkg --print-foreign-architectures | grep -x "$arch" >/dev/null || [ "$(dpkg --print-architecture)" = "$arch" ] || {
  echo "$me: dpkg does not know the architecture $arch; as root: dpkg --add-architecture $arch && apt-get update" >&2
  exit 1
}
for tool in "$triplet-gcc" "$triplet-g++" "$qemu"; do
  command -v "$tool" >/dev/null || { echo "$me: no $tool: scripts/install-deps.sh build cross" >&2; exit 1; }
done

# What a board's root file system holds for building and running the
# library: glibc (loader, libc.so's linker script, crt files), the kernel's
# headers, libstdc++ and libgcc (the tools are C++) of the cross compiler's
# major version (12 in Debian 12, 14 in 13), and the TEE client with its
# header: the runtime package is the one optee-client-dev depends on. Each
# package as the release ships it for the target.
gcc_major=$("$triplet-gcc" -dumpversion)
gcc_major=${gcc_major%%.*}
client=$(apt-cache depends "optee-client-dev:$arch" 2>/dev/null | sed -n 's/^ *Depends: \(libteec[0-9]*\)\(:.*\)\{0,1\}$/\1/p')
client=${client%%$'\n'*}
[ -n "$client" ] || { echo "$me: apt knows no optee-client-dev:$arch depending on a libteec package" >&2; exit 1; }
packages=(libc6 libc6-dev linux-libc-dev libgcc-s1 "libgcc-$gcc_major-dev" libstdc++6 "libstdc++-$gcc_major-dev"
  optee-client-dev "$client")
# apt names a package of the target as NAME:ARCH, one of Architecture: all
# (linux-libc-dev in Debian 13) by its name alone.
wanted=()
for p in "${packages[@]}"; do
  # (Read whole first: grep -q would cut apt-cache's output short.)
  info=$(apt-cache show --no-all-versions "$p" 2>/dev/null || true)
  if grep -qx 'Architecture: all' <<<"$info"; then
    wanted+=("$p")
  else
    wanted+=("$p:$arch")
  fi
done

mkdir -p "$sysroot"
sysroot="$(cd "$sysroot" && pwd)"
# Emptied only when this script made it: a folder named by mistake is
# left alone.
if [ -n "$(ls -A "$sysroot")" ] && [ ! -e "$sysroot/.debian-sysroot" ]; then
  echo "$me: $sysroot is not empty and was not made by this script: name a new folder" >&2
  exit 1
fi
rm -rf "${sysroot:?}"/* "$sysroot/.debian-sysroot"
echo "$arch" >"$sysroot/.debian-sysroot"
mkdir -p "$sysroot/debs"
(cd "$sysroot/debs" && run apt-get download -q "${wanted[@]}")
for deb in "$sysroot"/debs/*.deb; do
  run dpkg -x "$deb" "$sysroot"
done
# Merged /usr (Debian 13): the C library lies in usr/lib only, while its
# libc.so and the programs' loader name /lib. Debian 12's packages still
# fill lib/ themselves. (dpkg -x replaces a link made before by a folder.)
[ -e "$sysroot/lib" ] || run ln -s usr/lib "$sysroot/lib"
soname=$(readelf -d "$sysroot/usr/lib/$triplet/libteec.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ -n "$soname" ] || { echo "$me: $sysroot/usr/lib/$triplet/libteec.so has no SONAME" >&2; exit 1; }

# The stand-in translation, as the board would put its own there. Its
# SONAME is the plain name, as a board's has it: a library without one is
# recorded by its full build-machine path in libvarnok's DT_NEEDED.
run "$triplet-g++" --sysroot="$sysroot" -std=c++17 -O2 -fPIC -shared -fno-exceptions -fno-rtti \
  -I"$src/platform/halvex/include" -Wl,--as-needed -Wl,-soname,libhalvex.so \
  -o "$sysroot/usr/lib/$triplet/libhalvex.so" "$src/platform/halvex/halvex.cpp"
run cp "$src/platform/halvex/include/halvex.h" "$sysroot/usr/include/halvex.h"
mkdir -p "$sysroot/usr/share/doc/libhalvex-stand-in"
cat >"$sysroot/usr/share/doc/libhalvex-stand-in/README" <<EOF
usr/lib/$triplet/libhalvex.so and usr/include/halvex.h are varnok's
stand-in for the SoC's address translation (platform/halvex), built for
$arch by scripts/debian-sysroot.sh. Debian has no libhalvex: a board's
support package provides the real one. This one maps no memory: it
translates no address (NULL for every one), so libvarnok refuses every
buffer handed to DecryptAddCodecPattern.
EOF
echo "$me: $arch sysroot in $sysroot: Debian's ${packages[*]} (the client: $soname); libhalvex.so is the project's stand-in, not a board's"

[ -n "$build" ] || exit 0

# A board build against the sysroot. The TEE client is named by its path
# in the sysroot, with its header folder: Debian puts tee_client_api.h in
# /usr/include, not beside the library. The library's three files lie in
# the build folder: a trial on this machine must not read or write its
# own /Customer or /tmp (a board's recipe leaves them at their defaults,
# or sets its own).
mkdir -p "$build"
build="$(cd "$build" && pwd)"
[ -n "$toolchain" ] || toolchain="$src/cmake/$triplet.cmake"
rm -rf "$build/board" "$build/consumer"
run cmake -S "$src" -B "$build/board" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_SYSROOT="$sysroot" -DCMAKE_INSTALL_PREFIX=/usr \
  -DVARNOK_TEE_CLIENT="/usr/lib/$triplet/libteec.so" \
  -DVARNOK_HALVEX_LIBRARY_PATH="$sysroot/usr/lib/$triplet/libhalvex.so" \
  -DVARNOK_HALVEX_INCLUDE_DIR="$sysroot/usr/include" \
  -DVARNOK_UUID_FILE="$build/files/OPTEE_UUID" -DVARNOK_LEVEL_FILE="$build/files/varnok.ini" \
  -DVARNOK_PROFILE_FILE="$build/files/decrypt_profile.txt" "$@"
run cmake --build "$build/board" -j6
run env DESTDIR="$sysroot" cmake --install "$build/board"

# consumer/ against the installed library, found in the sysroot.
run cmake -S "$src/consumer" -B "$build/consumer" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_SYSROOT="$sysroot"
run cmake --build "$build/consumer"

flags=$(run env PKG_CONFIG_LIBDIR="$sysroot/usr/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sysroot" \
  pkg-config --cflags --libs varnok)
# shellcheck disable=SC2086 # pkg-config prints separate flags, CFLAGS too
run "$triplet-gcc" --sysroot="$sysroot" -std=c99 ${CFLAGS:-} "$src/consumer/main.c" $flags -o "$build/consumer/varnok_consumer_pc"

# Everything the programs load is in the sysroot: qemu looks a path up on
# the build machine when the root lacks it, and this machine may have the
# target's multiarch libraries too.
libdirs=(lib/"$triplet" usr/lib/"$triplet" lib usr/lib)
check_needed() {
  local file=$1 name dir found
  for name in $("$triplet-readelf" -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    found=""
    for dir in "${libdirs[@]}"; do
      [ -e "$sysroot/$dir/$name" ] && found="$sysroot/$dir/$name" && break
    done
    [ -n "$found" ] || { echo "$me: $file needs $name, which the sysroot lacks" >&2; exit 1; }
    case " $seen " in *" $name "*) ;; *) seen+=" $name"; check_needed "$found" ;; esac
  done
}
seen=""
for exe in "$build/consumer/varnok_consumer" "$build/consumer/varnok_consumer_pc" "$sysroot/usr/bin/varnok-doctor"; do
  check_needed "$exe"
done
echo "$me: the sysroot holds everything the programs load:$seen"

# The consumer under emulation, with the sysroot's loader and libraries. On
# the board it plays one stream's control calls and ends with "consumer:
# stream done". A build machine has no TEE: the library's first TEE call
# finds no device, so SetOpTeeSVPInfo returns 0 and the consumer stops
# there (exit 1); that it gets so far shows that it and libvarnok load
# and link with Debian's client.
tee_device=no
for node in /dev/tee0 /dev/opteearmtz00; do [ -e "$node" ] && tee_device=yes; done
for exe in "$build/consumer/varnok_consumer" "$build/consumer/varnok_consumer_pc"; do
  rc=0
  run "$qemu" -L "$sysroot" "$exe" >"$exe.log" 2>&1 || rc=$?
  cat "$exe.log"
  if [ "$tee_device" = yes ]; then
    if [ "$rc" -ne 0 ] || ! grep -qx "consumer: stream done" "$exe.log"; then
      echo "$me: $exe failed ($rc)" >&2
      exit 1
    fi
  else
    if [ "$rc" -ne 1 ] || ! grep -qx "consumer: SetOpTeeSVPInfo returned 0, expected 1" "$exe.log" ||
      ! grep -qx " \[SetOpTeeSVPInfo\]: ChooseCorrectTA_Init failed " "$exe.log"; then
      echo "$me: $exe exited $rc, not at SetOpTeeSVPInfo as without a TEE" >&2
      exit 1
    fi
    echo "$me: ${exe##*/} ran under $qemu and stopped at SetOpTeeSVPInfo, as it must on a machine without a TEE"
  fi
done

# The same programs over Debian's client with the project's stand-in of
# the kernel's TEE driver below it (platform/teedrv, preloaded; the
# simulated SVP trusted application behind it): a whole stream. The
# stand-ins are built with the project's toolchain file against the
# sysroot's client, and stay outside the sysroot.
run cmake -S "$src" -B "$build/stand-ins" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$triplet.cmake" \
  -DCMAKE_SYSROOT="$sysroot" -DVARNOK_TEE_CLIENT="/usr/lib/$triplet/libteec.so" -DVARNOK_TEE_DRIVER_STAND_IN=ON \
  -DVARNOK_BUILD_TESTS=OFF -DVARNOK_BUILD_TOOLS=OFF -DVARNOK_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX="$build/stand-ins-installed" -DCMAKE_INSTALL_LIBDIR=lib "$@"
run cmake --build "$build/stand-ins" -j6 --target teedrv svp_ta_sim halvex
run cmake --install "$build/stand-ins" --component stand-ins
teedrv="$build/stand-ins-installed/lib/libteedrv.so"
check_needed "$teedrv"
for exe in "$build/consumer/varnok_consumer" "$build/consumer/varnok_consumer_pc"; do
  rc=0
  run "$qemu" -L "$sysroot" -E LD_PRELOAD="$teedrv" "$exe" >"$exe-teedrv.log" 2>&1 || rc=$?
  cat "$exe-teedrv.log"
  if [ "$rc" -ne 0 ] || ! grep -qx "consumer: stream done" "$exe-teedrv.log"; then
    echo "$me: $exe over the stand-in TEE driver exited $rc" >&2
    exit 1
  fi
  echo "$me: ${exe##*/} played a whole stream under $qemu over Debian's $soname and the stand-in TEE driver"
done
# With a buffer (mapped by the consumer over the stand-in halvex): command
# 258 through Debian's client too.
exe="$build/consumer/varnok_consumer"
rc=0
run "$qemu" -L "$sysroot" -E LD_PRELOAD="$teedrv" "$exe" 0x40000000 4096 >"$exe-buffer.log" 2>&1 || rc=$?
cat "$exe-buffer.log"
if [ "$rc" -ne 0 ] || ! grep -qx "consumer: one buffer of 4096 bytes at 0x40000000 decrypted (command 258)" "$exe-buffer.log"; then
  echo "$me: $exe 0x40000000 4096 over the stand-in TEE driver exited $rc without sending its buffer" >&2
  exit 1
fi

# varnok-doctor, as installed: checking the sysroot offline it finds no
# failure (no device nodes in an unbooted root is a warning only).
rc=0
run "$qemu" -L "$sysroot" "$sysroot/usr/bin/varnok-doctor" --root "$sysroot" >"$build/doctor-root.log" 2>&1 || rc=$?
cat "$build/doctor-root.log"
[ "$rc" -eq 0 ] || { echo "$me: varnok-doctor --root $sysroot exited $rc" >&2; exit 1; }
echo "$me: $arch board build against Debian's client: built, installed into $sysroot, consumer/ built both ways and run under $qemu"
