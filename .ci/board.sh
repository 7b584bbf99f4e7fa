# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash
# The lists are read through namerefs, the board_* settings come from the
# stage that sources this file.
# shellcheck disable=SC2034,SC2154
# Sourced by 50-install and 60-cross (after common.sh): what a board support
# package does with the library, written once. The stand-ins go into a
# sysroot as the board's TEE client and translation; a board build finds
# them there (pkg-config or the client's path), builds the library and
# varnok-doctor only, installs into the sysroot, and consumer/ is built
# against it with find_package and with pkg-config and run.
#
# A stage sets, before calling board_flow or consume:
#   board_out      folder of the builds (board-<name>/, consumer-<name>/)
#   board_cmake    array: arguments of every configure (toolchain, sysroot)
#   board_cc       array: the C compiler for the pkg-config build of consumer/
#   board_emulator array: how a program of the target runs (empty: natively)
#   board_readelf, board_nm   binutils for the target
#   board_machine  readelf's "Machine:" of the target

# Where a build puts the library, and the files of each install component
# (relative to the prefix). The runtime component is exactly its list.
board_library=DRM/security_utility/CATA_utility/varnok/libvarnok.so.1
board_doctor=tools/varnok_doctor/varnok-doctor
installed_runtime=(lib/libvarnok.so.1 lib/libvarnok.so.1.0.0)
installed_development=(lib/libvarnok.so include/varnok.h include/varnok_config.h include/varnok_version.h lib/pkgconfig/varnok.pc
  lib/cmake/varnok/varnokConfig.cmake lib/cmake/varnok/varnokConfigVersion.cmake)
installed_tools=(bin/varnok-doctor bin/varnok-profile share/man/man1/varnok-doctor.1 share/man/man1/varnok-profile.1
  share/varnok-tools/varnok-requests.bt)
installed_stand_ins=(lib/libteec.so.1 lib/libsvp_ta_sim.so lib/libhalvex.so lib/pkgconfig/teec.pc
  include/tee_client_api.h include/tee_sim.h include/svp_ta_sim.h include/halvex.h include/halvex_sim.h)
# Never installed: the trusted application's interface is the library's business.
installed_never=(include/varnok_ta.h)

board_fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# check_installed PREFIX COMPONENT...: every file of the components is there,
# and none of installed_never.
check_installed() {
  local prefix=$1 component f
  shift
  for component in "$@"; do
    local -n files="installed_${component//-/_}"
    for f in "${files[@]}"; do
      [ -e "$prefix/$f" ] || board_fail "$f ($component) was not installed in $prefix"
    done
  done
  for f in "${installed_never[@]}"; do
    [ ! -e "$prefix/$f" ] || board_fail "$f is not for consumers, yet it is in $prefix"
  done
}

# check_component_alone BUILD COMPONENT: the component installed alone holds
# exactly its list (and the folders on the way).
check_component_alone() {
  local build=$1 component=$2 dest="$board_out/component-$2"
  local -n files="installed_${component//-/_}"
  rm -rf "$dest"
  cmake --install "$build" --component "$component" --prefix "$dest" >/dev/null
  local got want
  got=$(cd "$dest" && find . -mindepth 1 -not -type d | sed 's|^\./||' | sort | tr '\n' ' ')
  want=$(printf '%s\n' "${files[@]}" | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || board_fail "the $component component holds: $got (expected: $want)"
  echo "component $component: ${want% }"
}

# check_machine FILE: built for the target.
check_machine() {
  "$board_readelf" -h "$1" | grep -Eq "^ +Machine: +$board_machine\$" ||
    board_fail "$1 is not built for $board_machine: $("$board_readelf" -h "$1" | grep Machine)"
}

# run_target LIBDIRS PROGRAM ARGS...: runs a program of the target, its
# libraries from LIBDIRS (':' between) or, under emulation, the sysroot.
run_target() {
  local libs=$1
  shift
  if [ "${#board_emulator[@]}" -gt 0 ]; then
    "${board_emulator[@]}" "$@"
  else
    LD_LIBRARY_PATH="$libs" "$@"
  fi
}

# consume NAME LIBDIR...: builds consumer/ with find_package (what
# CMAKE_PREFIX_PATH or the sysroot offers) and with pkg-config (what
# PKG_CONFIG_* point at), and runs both.
consume() {
  local name=$1
  shift
  local libs dir="$board_out/consumer-$name"
  libs=$(IFS=:; echo "$*")
  cmake -S consumer -B "$dir" "${board_cmake[@]}" >"$dir.log" 2>&1 || { cat "$dir.log"; board_fail "consumer ($name) did not configure"; }
  cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; board_fail "consumer ($name) did not build"; }
  # The linker looks for libvarnok's own dependencies on the rpath-link.
  local pc_flags
  pc_flags=$(pkg-config --cflags --libs varnok) || board_fail "pkg-config knows no varnok ($name)"
  # shellcheck disable=SC2086 # pkg-config prints separate flags
  "${board_cc[@]}" -std=c99 -Wall -Wextra -Wpedantic -Wconversion -Wformat=2 -Werror consumer/main.c \
    $pc_flags -Wl,-rpath-link,"$libs" -o "$dir/varnok_consumer_pc"
  local exe
  for exe in "$dir/varnok_consumer" "$dir/varnok_consumer_pc"; do
    run_target "$libs" "$exe" >"$exe.log" || { cat "$exe.log"; board_fail "$exe failed"; }
    grep -qx "consumer: stream done" "$exe.log" || { cat "$exe.log"; board_fail "$exe did not finish"; }
  done
  # With a buffer (mapped by the consumer over the stand-in address
  # translation) the stream proves the decrypt path too.
  exe="$dir/varnok_consumer"
  run_target "$libs" "$exe" 0x40000000 4096 >"$exe-buffer.log" || { cat "$exe-buffer.log"; board_fail "$exe 0x40000000 4096 failed"; }
  grep -qx "consumer: one buffer of 4096 bytes at 0x40000000 decrypted (command 258)" "$exe-buffer.log" &&
    grep -qx "consumer: stream done" "$exe-buffer.log" || { cat "$exe-buffer.log"; board_fail "$exe sent no buffer"; }
  echo "consumer ($name): find_package and pkg-config builds ran, and one buffer went through command 258"
}

# check_doctor BUILD SYSROOT LIBDIRS: varnok-doctor is built for the target;
# on the board build's machine, which has no TEE driver, it fails at the
# driver (exit 1), and checking the sysroot offline (--root) it finds no
# failure.
check_doctor() {
  local build=$1 sysroot=$2 libs=$3 doctor="$1/$board_doctor" rc=0
  [ -x "$doctor" ] || board_fail "the board build made no $board_doctor"
  check_machine "$doctor"
  run_target "$libs" "$doctor" >"$doctor.log" 2>&1 || rc=$?
  [ "$rc" -eq 1 ] || { cat "$doctor.log"; board_fail "varnok-doctor without a TEE exited $rc, not 1"; }
  grep -q '^FAIL  driver ' "$doctor.log" || { cat "$doctor.log"; board_fail "varnok-doctor did not fail at the driver"; }
  rc=0
  run_target "$libs" "$doctor" --root "$sysroot" >"$doctor-root.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || grep -q '^FAIL ' "$doctor-root.log"; then
    cat "$doctor-root.log"
    board_fail "varnok-doctor --root $sysroot exited $rc"
  fi
  grep -q '^skip  session ' "$doctor-root.log" || { cat "$doctor-root.log"; board_fail "varnok-doctor --root opened a session"; }
  echo "varnok-doctor: built for $board_machine; FAIL at the driver without a TEE, --root: $(tail -n 1 "$doctor-root.log")"
}

# check_package_files ROOT PATH...: the installed varnok.pc and CMake
# package under ROOT/usr name none of the PATHs (the build machine's: the
# sysroot, the build folder, the source tree), and the targets file refers
# to no target but the library and the client varnokConfig.cmake defines.
check_package_files() {
  local root=$1 path f
  shift
  local files=("$root/usr/lib/pkgconfig/varnok.pc" "$root"/usr/lib/cmake/varnok/*.cmake)
  for f in "${files[@]}"; do
    for path in "$@"; do
      ! grep -qF "$path" "$f" || board_fail "$f names the build machine's $path: $(grep -F "$path" "$f" | head -n 3)"
    done
  done
  local refs
  refs=$(grep -ho 'varnok::[A-Za-z_]*' "$root"/usr/lib/cmake/varnok/varnokTargets*.cmake | sort -u | tr '\n' ' ')
  [ "$refs" = "varnok::tee_client varnok::varnok " ] ||
    board_fail "the installed targets file refers to: $refs(expected varnok::tee_client varnok::varnok)"
  echo "package files: no build-machine path; $(grep -E '^(Requires|Libs)' "$root/usr/lib/pkgconfig/varnok.pc" | tr '\n' ';')"
}

# check_large_files BUILD: a 32-bit library imports the large-file (and,
# with 64-bit time, the 64-bit time) forms of the C library's functions.
check_large_files() {
  local build=$1 bits
  "$board_readelf" -h "$build/$board_library" | grep -Eq '^ +Class: +ELF32$' || return 0
  bits=$(sed -n 's/^VARNOK_TIME_BITS:INTERNAL=//p' "$build/CMakeCache.txt")
  cmake -DNM="$board_nm" -DLIBRARY="$build/$board_library" -DTIME_BITS="${bits:-32}" \
    -P tests/library_large_files.cmake 2>&1 | sed 's/^-- //' || board_fail "the board build: its 32-bit file interfaces"
}

# consume_moved NAME SYSROOT LIBDIR...: the sysroot copied to another
# folder, as a Yocto recipe's own sysroot is, and consumer/ built and run
# from the copy (every setting naming SYSROOT now names the copy) while
# the original is out of the way: the installed package files must not
# hold on to where they were built.
consume_moved() {
  local name=$1 sysroot=$2 moved="$board_out/moved-$1" away="$2.away"
  shift 2
  rm -rf "$moved" "$away"
  cp -a "$sysroot" "$moved"
  mv "$sysroot" "$away"
  (
    board_cmake=("${board_cmake[@]//"$sysroot"/"$moved"}")
    board_cc=("${board_cc[@]//"$sysroot"/"$moved"}")
    board_emulator=("${board_emulator[@]//"$sysroot"/"$moved"}")
    export PKG_CONFIG_LIBDIR="$moved/usr/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$moved"
    export CMAKE_PREFIX_PATH="$moved/usr" PKG_CONFIG_PATH=""
    [ -z "${LDFLAGS:-}" ] || export LDFLAGS="${LDFLAGS//"$sysroot"/"$moved"}"
    consume "$name-moved" "${@//"$sysroot"/"$moved"}"
  )
  mv "$away" "$sysroot"
  rm -rf "$moved"
}

# board_flow NAME SYSROOT CLIENT [LIBDIR...]: a board build in
# $board_out/board-NAME against the stand-ins in SYSROOT (installed there
# under /usr), with VARNOK_TEE_CLIENT=CLIENT; installed into SYSROOT and
# consumed there. LIBDIRs: more folders the target's libraries lie in.
board_flow() {
  local name=$1 sysroot=$2 client=$3
  shift 3
  local build="$board_out/board-$name" libs
  libs=$(IFS=:; echo "$sysroot/usr/lib" "$@")
  # pkg-config looks into the sysroot only, as a board's build does.
  local -x PKG_CONFIG_LIBDIR="$sysroot/usr/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sysroot"
  local -x CMAKE_PREFIX_PATH="$sysroot/usr" PKG_CONFIG_PATH=""
  rm -rf "$build"
  mkdir -p "$build"
  # Its files in the stage's folder, never in /Customer or /tmp.
  cmake -S . -B "$build" "${board_cmake[@]}" -DVARNOK_WERROR=ON -DVARNOK_TEE_CLIENT="$client" \
    -DVARNOK_UUID_FILE="$build/files/OPTEE_UUID" -DVARNOK_LEVEL_FILE="$build/files/varnok.ini" \
    -DVARNOK_PROFILE_FILE="$build/files/decrypt_profile.txt" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib >"$build.log" 2>&1 ||
    { cat "$build.log"; board_fail "the board build $name did not configure"; }
  cmake --build "$build" -j"$(nproc)" >>"$build.log" 2>&1 || { tail -n 40 "$build.log"; board_fail "the board build $name did not build"; }
  local built
  built=$(cd "$build" && find . -name '*.so*' -type f | sort | tr '\n' ' ')
  [ "$built" = "./${board_library}.0.0 " ] || board_fail "the board build $name built more than the library: $built"
  check_machine "$build/$board_library"
  cmake -DLIBRARY="$build/$board_library" -DREADELF="$board_readelf" -DNM="$board_nm" \
    -P tests/library_shape.cmake >/dev/null || board_fail "the board build $name: library shape"
  check_large_files "$build"
  echo "board build $name ($client): library and doctor only, shape as shipped"
  check_doctor "$build" "$sysroot" "$libs"
  DESTDIR="$sysroot" cmake --install "$build" >/dev/null
  check_installed "$sysroot/usr" runtime development tools
  check_package_files "$sysroot" "$sysroot" "$build" "$PWD"
  consume "board-$name" "$sysroot/usr/lib" "$@"
  consume_moved "board-$name" "$sysroot" "$sysroot/usr/lib" "$@"
}
