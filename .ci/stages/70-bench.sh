#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# A short benchmark run (figures for the log, not checked: timings on a
# shared machine vary), then the instruction budget of a steady level-0
# request (scripts/instructions.sh and its default budget), counted by
# callgrind, which fails the stage when exceeded. Uses the build that
# .ci/run made with the README command; run alone, it configures and
# builds what it needs there.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${VARNOK_BENCH_BUILD:-build}"

. .ci/common.sh
deps build bench

# Configured again only when the build lacks the benchmark (none yet, or
# made before Google Benchmark was installed).
if [ ! -f "$build/CMakeCache.txt" ] || [ ! -d "$build/bench/CMakeFiles/varnok_bench.dir" ]; then
  progress "configure $build for the benchmarks"
  # Its log in memory: a fixed name in a shared folder is one another user
  # can plant a link at.
  log=$(cmake -S . -B "$build" -DVARNOK_BUILD_BENCH=ON 2>&1) || { printf '%s\n' "$log"; exit 1; }
fi
progress "build varnok_bench and varnok_request_loop in $build"
cmake --build "$build" -j"$(nproc)" --target varnok_bench varnok_request_loop varnok_profile_bench >/dev/null
# Google Benchmark 1.8 reads the minimum time with its unit (Debian 13:
# 1.9), 1.7 as a bare number of seconds (Debian 12).
min_time=0.05
version=$(pkg-config --modversion benchmark 2>/dev/null || echo 0)
[ "$(printf '%s\n' 1.8 "$version" | sort -V | head -n 1)" != 1.8 ] || min_time=0.05s
progress "varnok_bench, 3 short repetitions"
"$build/bench/varnok_bench" --benchmark_min_time=$min_time --benchmark_repetitions=3
progress "varnok_profile_bench: reports parsed per second (items_per_second)"
"$build/tools/varnok_profile/varnok_profile_bench" --benchmark_min_time=$min_time
progress "scripts/instructions.sh: the request loop under callgrind"
scripts/instructions.sh "$build"
# Beside them, what a request costs Debian's client at the kernel: counted
# by the stand-in driver in stage 62's arm64 build, when there is one.
debian_client="${VARNOK_STAGE_DIR:-$PWD/build-ci}/debian-client/arm64"
if [ -x "$debian_client/bench/varnok_request_loop" ]; then
  echo "TEE system calls per steady level-0 request over Debian's client (stage 62's arm64 build):"
  for caps in reg,null none; do
    tee_calls_per_request "$debian_client" "$caps"
  done
else
  echo "TEE system calls per request over Debian's client: not counted (no stage 62 build in $debian_client)"
fi
