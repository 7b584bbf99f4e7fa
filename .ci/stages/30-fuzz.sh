#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Each libFuzzer target for VARNOK_FUZZ_SECONDS (default 60) from its
# committed corpus, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the clang build of 20-sanitize, made here if
# that stage has not run). A crash, a failed check, a leak, a time-out or
# running out of memory fails the stage; the input is left in
# build-ci/fuzz/<target>/ to be fixed and added to fuzz/corpus/<target>/.
# As many targets run at once as there are cores. The targets are the
# folders of fuzz/corpus/: a new target adds its seed corpus there.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs
dir="$out/sanitize-clang"
seconds="${VARNOK_FUZZ_SECONDS:-60}"

deps build test fuzz
mapfile -t targets < <(fuzz_targets)

# The configuration of 20-sanitize's clang build; configured again only
# when missing, since each configuration stamps a new build time.
if [ ! -f "$dir/CMakeCache.txt" ]; then
  progress "configure the clang sanitizer build (20-sanitize has not run)"
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVARNOK_WERROR=ON -DVARNOK_SANITIZE=ON -DVARNOK_BUILD_BENCH=OFF \
    -DVARNOK_BUILD_FUZZ=ON >/dev/null
fi
progress "build ${targets[*]/%/_fuzz}"
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >"$out/fuzz-build.log" 2>&1 ||
  { tail -n 40 "$out/fuzz-build.log"; exit 1; }

run() {
  local t=$1 work="$out/fuzz/$1" rc=0
  rm -rf "$work"
  mkdir -p "$work/corpus"
  # New inputs go to the first folder, outside the source tree.
  VARNOK_FUZZ_SCRATCH="$work" "$(fuzz_program "$dir" "$t" fuzz)" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$src/$(fuzz_corpus "$t")" >"$work/log" 2>&1 || rc=$?
  echo "$rc" >"$work/status"
}

progress "fuzz ${targets[*]} for $seconds s each, up to $(nproc) at once"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do
    wait -n || true
  done
  run "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
  work="$out/fuzz/$t"
  if [ "$(cat "$work/status")" != 0 ]; then
    failed=1
    grep -E -B2 -A40 "ERROR:|varnok fuzz check failed" "$work/log" | head -n 80 || tail -n 40 "$work/log"
    echo "$t: finding above; the input is in $work/"
    continue
  fi
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 executions in \2 s/p' "$work/log")
  cov=$(grep -E "^#[0-9]+[[:space:]]+DONE" "$work/log" | grep -oE "cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+" || true)
  echo "$t: $runs, $cov, $(find "$work/corpus" -type f | wc -l) new inputs"
done
[ "$failed" -eq 0 ] || exit 1
