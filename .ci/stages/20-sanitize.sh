#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The whole test suite (corpus replays included) and the demo, built with
# AddressSanitizer and UndefinedBehaviorSanitizer (VARNOK_SANITIZE; every
# finding stops the program), once with g++ and once with clang. The clang
# build also holds the libFuzzer targets that 30-fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs

deps build test sanitize fuzz

for compiler in g++ clang++; do
  step=$SECONDS
  case $compiler in
  g++) cc=gcc dir="$out/sanitize-gcc" extra=() ;;
  clang++) cc=clang dir="$out/sanitize-clang" extra=(-DVARNOK_BUILD_FUZZ=ON) ;;
  esac
  progress "$compiler: configure and build (Debug, ASan and UBSan), then the suite and the demo"
  # Unoptimised: builds in a third of the time, and hides no access.
  mkdir -p "$dir"
  CC=$cc CXX=$compiler cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVARNOK_WERROR=ON -DVARNOK_SANITIZE=ON -DVARNOK_BUILD_BENCH=OFF \
    "${extra[@]}" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
  if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/build.log"
    exit 1
  fi
  # ctest runs every registered test: the suite, the corpus replays and
  # varnok-doctor's tests, which live outside tests/.
  [ "$(ctest --test-dir "$dir" -N -R '^doctor\.' | grep -c ' doctor\.')" -gt 0 ] ||
    { echo "sanitizers ($compiler): varnok-doctor's tests are not registered"; exit 1; }
  # Reports go to files: a test case's own standard error is captured and
  # thrown away with its scratch folder.
  rm -f "$dir"/sanitizer.*
  export ASAN_OPTIONS="log_path=$dir/sanitizer:detect_leaks=1:strict_string_checks=1"
  export UBSAN_OPTIONS="log_path=$dir/sanitizer:print_stacktrace=1"
  status=0
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error --output-junit "$(ctest_junit "$dir")" \
    >"$dir/ctest.log" 2>&1 || status=$?
  "$dir/demo/varnok_demo" --buffers 2000 --fail-rate 0.01 --zero-latency >"$dir/demo.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || compgen -G "$dir/sanitizer.*" >/dev/null; then
    grep -E -A30 "\*\*\*Failed|\*\*\*Exception|Failure" "$dir/ctest.log" | head -n 200 || true
    cat "$dir"/sanitizer.* 2>/dev/null | head -n 200 || true
    echo "sanitizers ($compiler): findings above (logs in $dir)"
    exit 1
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
  echo "$compiler: $(tail -n 1 "$dir/demo.log")"
  grep -E "tests passed" "$dir/ctest.log"
  skipped_report "$compiler" "$(ctest_junit "$dir")"
  echo "$compiler: built and tested in $((SECONDS - step)) s"
done
