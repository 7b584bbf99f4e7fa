#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The main suite once under valgrind's memcheck: every test executable
# (varnok-doctor's included) and corpus replay of the build that .ci/run made with the README command
# (g++, optimised, with debug information), as many at once as there are
# cores. Any error or definite leak fails the stage (--error-exitcode),
# forked test cases included. Beside the sanitizer builds this checks the
# uninstrumented, optimised code, and reads of uninitialised memory, which
# AddressSanitizer does not look for. The soak sends 20,000 requests here
# instead of a million.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs valgrind
build="${VARNOK_VALGRIND_BUILD:-build}"

deps build test valgrind

# Nothing to do after the README command; builds it otherwise.
if [ ! -f "$build/CMakeCache.txt" ]; then
  progress "configure and build $build (the README command has not run)"
  cmake -S . -B "$build" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -rf "$out"
mkdir -p "$out"

memcheck() {
  local exe=$1 name args=()
  name=$(basename "$exe")
  case $name in *_replay) args=("$src/$(fuzz_corpus "${name%_replay}")") ;; esac
  if VARNOK_SOAK_REQUESTS=20000 valgrind --tool=memcheck --quiet --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite --show-leak-kinds=definite --num-callers=30 \
      --suppressions="$src/.ci/stages/40-valgrind.supp" "$exe" "${args[@]}" >"$out/$name.log" 2>&1; then
    echo "$name: clean"
  else
    echo "$name: FAILED" >"$out/$name.failed"
    echo "$name: FAILED"
  fi
}
export -f memcheck fuzz_corpus
export src out
# varnok-doctor's tests live beside it, outside tests/.
programs=("$build"/tests/*_test "$build"/tools/varnok_doctor/doctor_test "$build"/tools/varnok_profile/varnok_profile_test)
while IFS= read -r t; do
  programs+=("$(fuzz_program "$build" "$t" replay)")
done < <(fuzz_targets)
for p in "${programs[@]}"; do
  [ -x "$p" ] || { echo "valgrind: $p was not built"; exit 1; }
done
progress "memcheck over ${#programs[@]} programs, $(nproc) at once"
printf '%s\n' "${programs[@]}" | xargs -P "$(nproc)" -I{} bash -c 'memcheck "$1"' _ {}
if compgen -G "$out/*.failed" >/dev/null; then
  for f in "$out"/*.failed; do
    log="${f%.failed}.log"
    grep -E -A25 "^==[0-9]+== [A-Z]|Failure|FAILED" "$log" | head -n 120 || tail -n 40 "$log"
  done
  echo "valgrind: findings above (logs in $out)"
  exit 1
fi
skipped_report valgrind "$out"/*.log
echo "valgrind: ${#programs[@]} programs clean"
