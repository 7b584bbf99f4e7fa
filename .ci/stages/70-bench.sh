#!/usr/bin/env bash
# A short benchmark run (figures for the log, not checked: timings on a
# shared machine vary), then the instruction budget of a steady level-0
# request, counted by callgrind, which fails the stage when exceeded.
# Uses the build that .ci/run made with the README command.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${VARNOK_BENCH_BUILD:-build}"
budget=60
start=$SECONDS

. .ci/packages.sh
ensure_packages valgrind

cmake --build "$build" -j"$(nproc)" --target varnok_bench varnok_request_loop > /dev/null
"$build/bench/varnok_bench" --benchmark_min_time=0.05 --benchmark_repetitions=3
tools/instructions.sh --budget "$budget" "$build"
echo "70-bench: $((SECONDS - start)) s"
