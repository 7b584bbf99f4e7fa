#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds over Debian's own OP-TEE client (Debian 12: libteec.so.1, 3.19;
# Debian 13: libteec.so.2, 4.5; the SONAME is read from the installed
# optee-client-dev's libteec.so): the library,
# the tests and the tools link the real client, and the stand-in TEE driver
# (platform/teedrv, libteedrv.so) is preloaded below it in every program
# that runs, under qemu-user with the loader and the C library of Debian's
# packages of that architecture (-L /). Three configurations: arm64, armhf
# with 32-bit time_t and armhf with 64-bit time_t, each size said
# explicitly (Debian 13's compiler defaults to 64; the client's interface
# has no time in it, whichever size Debian built it with). VARNOK_CONFIGS
# names fewer (e.g. "arm64 armhf"). In each the suite runs twice, with the
# driver's capabilities TEE_GEN_CAP_REG_MEM and TEE_GEN_CAP_MEMREF_NULL (the
# client registers the caller's buffers) and without them (it allocates
# shared memory and copies). What cannot carry over is skipped with its
# reason, and the skips are counted.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs debian-client
jobs=${VARNOK_JOBS:-$(nproc)}

# Debian's client exists for arm64 and armhf only: a fresh amd64 machine
# gets the architectures first.
foreign_architectures arm64 armhf
deps build cross debian-client

# configuration NAME TRIPLET TIME_BITS [FLAGS]: FLAGS go to the C and C++
# compilers, and the library must record TIME_BITS as its time size.
configuration() {
  local name=$1 triplet=$2 time_bits=$3 flags=${4:-}
  local dir="$out/$name"
  rm -rf "$dir"
  mkdir -p "$dir/tee-client-include"
  # The client's header alone: /usr/include also holds the build machine's
  # own C library headers, which a cross build must not see.
  cp /usr/include/tee_client_api.h "$dir/tee-client-include/"
  start=$SECONDS
  # The client's SONAME as the installed development link names it.
  local soname
  soname=$(readelf -d "/usr/lib/$triplet/libteec.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
  [ -n "$soname" ] || { echo "$name: /usr/lib/$triplet/libteec.so has no SONAME: is optee-client-dev:${name%%-*} installed?"; exit 1; }
  progress "$name over /usr/lib/$triplet/$soname ($(dpkg-query -S "/usr/lib/$triplet/$soname" | cut -d: -f1,2)): configure and build"
  CFLAGS="$flags" CXXFLAGS="$flags" cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$triplet.cmake" -DVARNOK_WERROR=ON \
    -DVARNOK_TEE_CLIENT="/usr/lib/$triplet/$soname" -DVARNOK_TEE_CLIENT_INCLUDE_DIR="$dir/tee-client-include" \
    -DVARNOK_TEE_DRIVER_STAND_IN=ON >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
  echo "build: $((SECONDS - start)) s"
  grep -qx "#define VARNOK_TIME_BITS $time_bits" "$dir/DRM/security_utility/CATA_utility/varnok/include/varnok_config.h" ||
    { echo "$name: the library was not built with $time_bits-bit time_t"; exit 1; }

  # The library links the real client, and only that TEE library.
  needed=$("$triplet-readelf" -d "$dir/DRM/security_utility/CATA_utility/varnok/libvarnok.so" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  echo "$needed" | grep -qxF "$soname" || { echo "libvarnok.so does not link $soname: $needed"; exit 1; }
  if echo "$needed" | grep -q teedrv; then
    echo "libvarnok.so links the driver stand-in: $needed"
    exit 1
  fi

  for caps in reg,null none; do
    start=$SECONDS
    progress "$name: the suite over the real client, driver capabilities $caps, $jobs at once"
    junit="$dir/ctest-junit-$caps.xml"
    VARNOK_TEEDRV_CAPS=$caps ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error \
      --output-junit "$junit" >"$dir/test-$caps.log" 2>&1 || { cat "$dir/test-$caps.log"; exit 1; }
    grep -E '^[0-9]+% tests passed|^Total Test time' "$dir/test-$caps.log"
    skipped_report "$name, capabilities $caps" "$junit"
    case_counts "$name, capabilities $caps" "$junit" 25
    (cd "$dir" && VARNOK_TEEDRV_CAPS=$caps ./teedrv-run demo/varnok_demo --buffers 64 --latency-us 0 >"$dir/demo-$caps.log")
    tail -n 2 "$dir/demo-$caps.log"
    # varnok-doctor links the real client alone: only the preload gives it a
    # TEE below (its driver line looks at the device nodes, which no preload
    # makes, so only the session line is checked).
    session=$(cd "$dir" && VARNOK_TEEDRV_CAPS=$caps ./teedrv-run tools/varnok_doctor/varnok-doctor | grep '^ok    session' || true)
    [ -n "$session" ] || { echo "varnok-doctor opened no session over the preloaded driver"; exit 1; }
    echo "varnok-doctor: $session"
    echo "per steady level-0 request (the bare client sends both buffers as temporary references):"
    tee_calls_per_request "$dir" "$caps"
    echo "$name, capabilities $caps: $((SECONDS - start)) s"
  done
}

for config in ${VARNOK_CONFIGS:-arm64 armhf armhf-time64}; do
  case $config in
  arm64) configuration arm64 aarch64-linux-gnu 64 ;;
  armhf) configuration armhf arm-linux-gnueabihf 32 -D_TIME_BITS=32 ;;
  armhf-time64) configuration armhf-time64 arm-linux-gnueabihf 64 "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64" ;;
  *) echo "62-debian-client: no configuration $config (arm64, armhf, armhf-time64)"; exit 1 ;;
  esac
done
