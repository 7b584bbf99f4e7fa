#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The stand-ins, the library and the tests built against the board headers
# as older TEE clients ship them (VARNOK_SIM_HEADER), each in
# build-ci/headers-<form>/ (or $VARNOK_STAGE_DIR/headers-<form>/):
#   guardless  tee_client_api.h and halvex.h without extern "C" guards (made
#              from the standard ones at configure time), as
#              clients before 2.6.0 and vendor forks of them have: must link;
#              the library's shape test, then the whole suite. First a
#              control: C++ including the header bare must fail to link,
#              or the form would prove nothing.
#   padded     a TEEC_Operation with padding and parameters wider than their
#              members, as older 32-bit clients laid it out: the whole suite,
#              the stand-in refusing any byte the command does not set.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs
start=$SECONDS

deps build test

for form in guardless padded; do
  step=$SECONDS
  dir="$out/headers-$form"
  echo "-- $form"
  rm -rf "$dir"
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DVARNOK_WERROR=ON -DVARNOK_SIM_HEADER="$form" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log"; exit 1; }
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  case $form in
  guardless)
    printf '%s\n' '#include "tee_client_api.h"' \
      'int main() { TEEC_Context c; return static_cast<int>(TEEC_InitializeContext(nullptr, &c)); }' \
      >"$dir/bare_include.cpp"
    if "$cxx" "$dir/bare_include.cpp" -I "$dir/platform/variants/teec" -L "$dir/platform" -lteec \
        -o "$dir/bare_include" >"$dir/bare_include.log" 2>&1; then
      echo "C++ including the guardless header bare linked: the header has guards after all"
      exit 1
    fi
    grep -q 'undefined reference to .TEEC_InitializeContext(char const\*, TEEC_Context\*)' "$dir/bare_include.log" ||
      { cat "$dir/bare_include.log"; echo "the bare include failed for another reason"; exit 1; }
    echo "control: a bare include gets C++ names and does not link"
    ctest --test-dir "$dir" -R '^library\.shape$' --output-on-failure >"$dir/shape.log" 2>&1 ||
      { cat "$dir/shape.log"; exit 1; }
    grep -q '100% tests passed, 0 tests failed out of 1$' "$dir/shape.log" ||
      { cat "$dir/shape.log"; echo "library.shape did not run"; exit 1; }
    echo "library.shape passed"
    ;;
  padded)
    # The form really has bytes outside the standard fields.
    printf '%s\n' '#include <stddef.h>' '#include "tee_client_api.h"' \
      'static_assert(offsetof(TEEC_Operation, params) > offsetof(TEEC_Operation, paramTypes) + 4, "padding");' \
      'static_assert(sizeof(TEEC_Parameter) > sizeof(TEEC_RegisteredMemoryReference), "wide parameters");' |
      "$cxx" -std=c++17 -fsyntax-only -x c++ -I "$dir/platform/variants/teec" -
    echo "control: the operation has padding and wide parameters"
    ;;
  esac
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure >"$dir/test.log" 2>&1 || { cat "$dir/test.log"; exit 1; }
  grep -E '^[0-9]+% tests passed' "$dir/test.log"
  if [ "$form" = padded ]; then
    # Skipped on layouts without such bytes; here it must have run.
    grep -Eq 'StrayByte\.IsRefusedWithTheByteNamed/OutsideTheStandardFields \.+ +Passed' "$dir/test.log" ||
      { echo "the stray-byte check outside the standard fields did not run"; exit 1; }
  fi
  echo "$form: $((SECONDS - step)) s"
done
echo "15-headers: $((SECONDS - start)) s"
