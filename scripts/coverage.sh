#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Line and branch coverage of the library's own code after a run of the
# suite in a coverage build, with gcovr (Debian gcovr). A report, not a gate.
#   cmake --preset coverage && cmake --build --preset coverage -j"$(nproc)"
#   ctest --preset coverage -j"$(nproc)" && scripts/coverage.sh build-coverage
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-coverage}"
if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^VARNOK_COVERAGE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "usage: scripts/coverage.sh [BUILD_DIR]   (a build configured with --preset coverage, after ctest)" >&2
  exit 2
fi
command -v gcovr >/dev/null || { echo "coverage.sh: gcovr not found (Debian: gcovr; scripts/install-deps.sh coverage)" >&2; exit 2; }
gcov=gcov
if grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
  gcov="llvm-cov gcov"
fi
mkdir -p "$build/coverage"
gcovr --root . --gcov-executable "$gcov" --filter 'DRM/' --exclude-unreachable-branches \
  --html-details "$build/coverage/index.html" --txt "$build/coverage/summary.txt" --print-summary "$build"
echo "details: $build/coverage/index.html"
