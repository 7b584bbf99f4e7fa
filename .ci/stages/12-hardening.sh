#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The hardening of the shipped library, read from the built file
# (tests/library_hardening.sh, also the suite's library.hardening): in an
# optimised, unsanitized build with debug information, where inlining may
# have merged helpers into their callers, every function whose frame holds
# an array checks a stack canary, and every unit goes through glibc's
# checked calls. Here the check must run, not be skipped. First a control:
# a small library built without either must fail the check, naming its
# function, and the same built with both must pass, or the check would
# prove nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs hardening

deps build

rm -rf "$out"
mkdir -p "$out"
check=(sh tests/library_hardening.sh readelf objdump)

printf '%s\n' '#include <stdio.h>' '#include <string.h>' \
  'int control_holds_an_array(const char *s) {' \
  '  char line[64];' \
  '  memset(line, 0, sizeof line);' \
  '  snprintf(line, sizeof line, "%s", s);' \
  '  return puts(line);' \
  '}' >"$out/control.c"
gcc -shared -fPIC -O2 -g -fno-stack-protector -U_FORTIFY_SOURCE -o "$out/libcontrol_bare.so" "$out/control.c"
gcc -shared -fPIC -O2 -g -fstack-protector-strong -D_FORTIFY_SOURCE=2 -o "$out/libcontrol_hardened.so" "$out/control.c"
status=0
"${check[@]}" "$out/libcontrol_bare.so" >"$out/control_bare.log" 2>&1 || status=$?
if [ "$status" -ne 1 ] || ! grep -q '^UNPROTECTED control_holds_an_array' "$out/control_bare.log" ||
    ! grep -q '^UNFORTIFIED .*control.c: calls' "$out/control_bare.log"; then
  cat "$out/control_bare.log"
  echo "control: the check did not refuse a library built without hardening (status $status)"
  exit 1
fi
"${check[@]}" "$out/libcontrol_hardened.so" >"$out/control_hardened.log" 2>&1 ||
  { cat "$out/control_hardened.log"; echo "control: the check refused a hardened library"; exit 1; }
echo "control: a library without hardening is refused, the same with it passes"

# The project's own build type, and a distribution's: None with its flags
# (-O2 -g), fortified by the project because the flags optimise.
for build in RelWithDebInfo None; do
  flags=()
  [ "$build" = None ] && flags=(-DCMAKE_C_FLAGS="-O2 -g" -DCMAKE_CXX_FLAGS="-O2 -g")
  progress "the library, optimised with debug information ($build ${flags[*]})"
  cmake -S . -B "$out/build-$build" -DCMAKE_BUILD_TYPE=$build "${flags[@]}" -DVARNOK_WERROR=ON -DVARNOK_BUILD_TESTS=OFF \
    -DVARNOK_BUILD_TOOLS=OFF -DVARNOK_BUILD_BENCH=OFF >"$out/configure-$build.log" 2>&1 ||
    { cat "$out/configure-$build.log"; exit 1; }
  cmake --build "$out/build-$build" --target varnok -j"$(nproc)" >"$out/build-$build.log" 2>&1 ||
    { tail -n 40 "$out/build-$build.log"; exit 1; }
  library=$(find "$out/build-$build" -name 'libvarnok.so.*.*.*' -type f | head -n 1)
  "${check[@]}" "$library" | tee "$out/library-$build.log"
done
