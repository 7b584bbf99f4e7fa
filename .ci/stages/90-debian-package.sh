#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The Debian packages (debian/), as a Debian-based board takes them:
#  1. cross-built for arm64 against Debian's own OP-TEE client, in a copy
#     of the tree (dpkg-buildpackage writes beside the source), after
#     apt-get build-dep -aarm64 (the architecture added when missing);
#  2. lintian: no error and no warning;
#  3. one version: the package's is the project's and CHANGELOG.md's latest;
#  4. each package holds its part of the installed-file lists
#     (.ci/board.sh) and no libhalvex; the .pc and CMake files name no
#     build folder; the symbols file names exactly what the library exports;
#     the library's notes hold its seven USDT probes with their arguments;
#  5. unpacked with dpkg -x into a scratch root with Debian's libc6,
#     libc6-dev, optee-client-dev and the client's runtime package it
#     depends on (libteec1 in Debian 12, libteec2 in 13) for arm64, the
#     lib -> usr/lib link of a merged /usr where the packages leave no lib/
#     (Debian 13): varnok-doctor
#     --help and varnok-profile --help run there under qemu-aarch64;
#  6. stand-ins of what a board adds, cross-built from the tree, go into
#     the root: libhalvex, and the TEE driver (platform/teedrv, preloaded)
#     with the simulated trusted application below Debian's client;
#     consumer/ is built against the unpacked -dev with CMake and with
#     pkg-config and both run there under qemu-aarch64.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs debian
jobs=6

. .ci/board.sh
deps build cross debian

arch=arm64
triplet=aarch64-linux-gnu
profiles=cross,nocheck
board_machine=AArch64
board_readelf=$triplet-readelf
board_nm=$triplet-nm
if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi

rm -rf "$out"
copy="$out/src/varnok"
mkdir -p "$copy"
# dpkg-buildpackage writes into the parent of the tree: a copy of it, so
# that nothing lands beside the checkout.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$copy"
  commit=$(git rev-parse HEAD)
else
  tar --exclude='./build*' -cf - . | tar -xf - -C "$copy"
  commit=
fi

foreign_architectures "$arch"
if ! (cd "$copy" && dpkg-checkbuilddeps -a"$arch" -P"$profiles") 2>/dev/null; then
  progress "apt-get build-dep -a$arch -P$profiles"
  (cd "$copy" && "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get build-dep -y -qq -a"$arch" -P"$profiles" ./) >"$out/build-dep.log" 2>&1 ||
    { cat "$out/build-dep.log"; board_fail "apt-get build-dep failed"; }
fi

progress "dpkg-buildpackage -a$arch -P$profiles -us -uc -b"
start=$SECONDS
(cd "$copy" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" VARNOK_GIT_COMMIT="$commit" \
  dpkg-buildpackage -a"$arch" -P"$profiles" -us -uc -b) >"$out/build.log" 2>&1 ||
  { tail -n 60 "$out/build.log"; board_fail "dpkg-buildpackage failed (whole log: $out/build.log)"; }
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
changes="$out/src/varnok_${version}_$arch.changes"
debs=()
for p in libvarnok1 libvarnok-dev varnok-tools; do
  debs+=("$out/src/${p}_${version}_$arch.deb")
  [ -f "${debs[-1]}" ] || board_fail "no ${debs[-1]##*/}"
done
echo "packages built in $((SECONDS - start)) s: $(cd "$out/src" && printf "%s " *.deb)"

progress "lintian"
start=$SECONDS
rc=0
lintian --fail-on error,warning --display-info "$changes" >"$out/lintian.log" 2>&1 || rc=$?
# As root lintian says that it would rather not be.
grep -v '^running with root privileges' "$out/lintian.log" || true
[ "$rc" -eq 0 ] || board_fail "lintian found errors or warnings"
echo "lintian: no error, no warning ($(grep -c '^[IPX]: ' "$out/lintian.log" || true) notes; $((SECONDS - start)) s)"

# One version, everywhere.
project=$(sed -n 's/^project(varnok VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
latest=$(sed -n 's/^## \[\([0-9][^]]*\)\].*/\1/p' CHANGELOG.md | head -n 1)
[ "$version" = "$project" ] || board_fail "debian/changelog says $version, CMakeLists.txt $project"
[ "$latest" = "$project" ] || board_fail "CHANGELOG.md's latest release is $latest, CMakeLists.txt says $project"
echo "version: $project (CMakeLists.txt, debian/changelog, CHANGELOG.md)"

# deb_path FILE: where a file of the installed-file lists lies in a package.
deb_path() {
  case $1 in
  lib/*) echo "usr/lib/$triplet/${1#lib/}" ;;
  share/man/*) echo "usr/$1.gz" ;;
  *) echo "usr/$1" ;;
  esac
}
# check_package DEB COMPONENT: the package holds the component's files.
check_package() {
  local deb=$1 f
  local -n listed="installed_$2"
  dpkg-deb -c "$deb" | awk '{ sub(/^\.\//, "", $6); print $6 }' >"$out/${deb##*/}.files"
  for f in "${listed[@]}"; do
    grep -qx "$(deb_path "$f")" "$out/${deb##*/}.files" || board_fail "${deb##*/} lacks $(deb_path "$f")"
  done
  for f in "${installed_never[@]}"; do
    ! grep -qx "$(deb_path "$f")" "$out/${deb##*/}.files" || board_fail "${deb##*/} holds $(deb_path "$f")"
  done
  ! grep -q halvex "$out/${deb##*/}.files" || board_fail "${deb##*/} ships a libhalvex: the board provides it"
}
check_package "${debs[0]}" runtime
check_package "${debs[1]}" development
check_package "${debs[2]}" tools
echo "contents: libvarnok1 runtime, libvarnok-dev development, varnok-tools tools; no libhalvex"

root="$out/root"
mkdir -p "$root" "$out/debs"
for deb in "${debs[@]}"; do
  dpkg -x "$deb" "$root"
done
lib="$root/usr/lib/$triplet/libvarnok.so.1"
check_machine "$lib"
# The package files name no folder of the build (the tree's copy, the
# stand-in libhalvex) and no target that no installed file defines.
for f in "$root/usr/lib/$triplet/pkgconfig/varnok.pc" "$root/usr/lib/$triplet/cmake/varnok/"*.cmake; do
  ! grep -qF "$out" "$f" || board_fail "${f#"$root"} names the build machine's $out: $(grep -F "$out" "$f" | head -n 3)"
done
refs=$(grep -ho 'varnok::[A-Za-z_]*' "$root/usr/lib/$triplet/cmake/varnok/"varnokTargets*.cmake | sort -u | tr '\n' ' ')
[ "$refs" = "varnok::tee_client varnok::varnok " ] || board_fail "the packaged targets file refers to: $refs"
# The symbols file: exactly the exported names, each at VARNOK_1.
want=$("$board_nm" -D --defined-only "$lib" | awk '{ n = $3; sub(/@+/, "@", n); if ($2 == "A") n = $3 "@" $3; print n }' | sort | tr '\n' ' ')
got=$(dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -xO ./symbols | awk '/^ / { print $1 }' | sort | tr '\n' ' ')
[ "$got" = "$want" ] || board_fail "the symbols file names: $got; the library exports: $want"
[ "$(echo "$got" | wc -w)" -eq 8 ] || board_fail "the library exports $got: not the seven names and VARNOK_1"
"$board_readelf" -p .varnok_version "$lib" | grep -q 'VARNOK-01\.00\.20180622' ||
  board_fail "the packaged library lacks its module version string"
echo "symbols: ${got% }"
# Its USDT probes, as a tracer on the board reads them (the test's check).
probes=$(cmake -DLIBRARY="$lib" -DREADELF="$(command -v "$board_readelf")" -DPROBES=ON \
  -P tests/library_probes.cmake 2>&1) || { echo "$probes"; board_fail "the packaged library's probes"; }
echo "probes: ${probes#-- }"

# The client the packages were built against (apt-get build-dep installed
# it): its SONAME, and the package that ships it.
soname=$(readelf -d "/usr/lib/$triplet/libteec.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
client=$(dpkg-query -S "/usr/lib/$triplet/$soname" | cut -d: -f1)
[ -n "$client" ] || board_fail "no package of Debian's $arch client ships $soname"
grep -Eq "^Depends:.*\b$client\b" <(dpkg-deb -f "${debs[0]}") ||
  board_fail "libvarnok1 does not depend on $client: $(dpkg-deb -f "${debs[0]}" Depends)"
echo "dependency: libvarnok1 depends on $client, the client it was built against ($soname)"

progress "a scratch root: Debian's $arch libc6, $client, optee-client-dev and the packages"
# The versions the build ran against. A package of Architecture: all
# (linux-libc-dev in Debian 13) is named without the architecture.
debian=()
for p in libc6 libc6-dev linux-libc-dev libgcc-s1 libstdc++6 "$client" optee-client-dev; do
  info=$(apt-cache show --no-all-versions "$p" 2>/dev/null || true)
  if grep -qx 'Architecture: all' <<<"$info"; then debian+=("$p"); else debian+=("$p:$arch"); fi
done
(cd "$out/debs" && apt-get download -qq "${debian[@]}") >"$out/download.log" 2>&1 ||
  { cat "$out/download.log"; board_fail "apt-get download failed"; }
for deb in "$out"/debs/*.deb; do
  dpkg -x "$deb" "$root"
done
# Merged /usr: libc.so and the loader's path name /lib.
[ -e "$root/lib" ] || ln -s usr/lib "$root/lib"

# The tools need nothing the board adds.
board_emulator=(qemu-aarch64 -L "$root")
for tool in varnok-doctor varnok-profile; do
  exe="$root/usr/bin/$tool"
  check_machine "$exe"
  "${board_emulator[@]}" "$exe" --help >"$out/$tool-help.log" 2>&1 ||
    { cat "$out/$tool-help.log"; board_fail "$tool --help failed under qemu-aarch64"; }
  echo "$tool --help under qemu-aarch64: $(head -n 1 "$out/$tool-help.log")"
done
# The manual pages of the tools component, as man reads them (lintian
# says when a program has none).
for f in "${installed_tools[@]}"; do
  [[ $f == share/man/* ]] || continue
  page="$root/$(deb_path "$f")"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || board_fail "man cannot read ${page##*/}"
  [ -z "$warnings" ] || { echo "$warnings"; board_fail "man --warnings found faults in ${page##*/}"; }
  echo "${page##*/}: man --warnings finds nothing"
done

progress "$arch stand-ins of what a board adds: libhalvex, the TEE driver and the trusted application behind it"
# Built against Debian's client as the package is (platform/teedrv); the
# driver is preloaded, the trusted application loaded from its folder.
stand_ins="$out/stand-ins"
cmake -S . -B "$stand_ins" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$triplet.cmake" -DVARNOK_WERROR=ON \
  -DVARNOK_TEE_CLIENT="/usr/lib/$triplet/libteec.so" -DVARNOK_TEE_CLIENT_INCLUDE_DIR=/usr/include \
  -DVARNOK_TEE_DRIVER_STAND_IN=ON -DVARNOK_BUILD_TESTS=OFF -DVARNOK_BUILD_TOOLS=OFF -DVARNOK_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX="$out/stand-ins-installed" -DCMAKE_INSTALL_LIBDIR=lib >"$stand_ins.log" 2>&1 ||
  { cat "$stand_ins.log"; board_fail "the $arch stand-ins did not configure"; }
cmake --build "$stand_ins" -j"$jobs" --target teedrv svp_ta_sim halvex >>"$stand_ins.log" 2>&1 ||
  { tail -n 40 "$stand_ins.log"; board_fail "the $arch stand-ins did not build"; }
cmake --install "$stand_ins" --component stand-ins >>"$stand_ins.log" 2>&1 ||
  { tail -n 40 "$stand_ins.log"; board_fail "the $arch stand-ins did not install"; }
# libhalvex where the board's would be; the driver (the kernel's part) and
# its trusted application in a folder of their own.
cp "$out/stand-ins-installed/lib/libhalvex.so" "$root/usr/lib/$triplet/"
mkdir -p "$root/stand-ins"
cp "$out/stand-ins-installed/lib/libteedrv.so" "$out/stand-ins-installed/lib/libsvp_ta_sim.so" "$root/stand-ins/"
# The library's files in the root, where the emulator finds them before
# the host's (and none in the host's /Customer or /tmp is read).
mkdir -p "$root/Customer" "$root/tmp"
echo "79f0049a-4098-8642-ab92e65be0885f95" >"$root/Customer/OPTEE_UUID"
echo "debug_log_level=0" >"$root/Customer/varnok.ini"

progress "consumer/ against the unpacked libvarnok-dev, run under qemu-aarch64 over Debian's $client"
board_out=$out
board_cmake=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/$triplet.cmake" -DCMAKE_SYSROOT="$root")
board_cc=("$triplet-gcc" --sysroot="$root")
board_emulator=(qemu-aarch64 -L "$root" -E LD_PRELOAD=/stand-ins/libteedrv.so)
PKG_CONFIG_LIBDIR="$root/usr/lib/$triplet/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_PATH="" \
  consume debian "$root/usr/lib/$triplet" "$root/lib/$triplet"
for exe in "$out/consumer-debian/varnok_consumer" "$out/consumer-debian/varnok_consumer_pc"; do
  grep -qx "consumer: built against varnok $version" "$exe.log" ||
    { cat "$exe.log"; board_fail "${exe##*/} was not built against varnok $version"; }
  check_machine "$exe"
done
# Debian's client, not a stand-in of it, served the session.
"$board_readelf" -d "$lib" | grep -qF "Shared library: [$soname]" || board_fail "libvarnok.so.1 does not link $soname"
echo "consumer: built both ways against libvarnok-dev $version, ran over Debian's $client $(dpkg-deb -f "$out/debs/${client}"_*.deb Version)"
echo "debian: passed"
