#!/usr/bin/env bash
# Static analysis of the project's own code, any finding fails the stage:
# clang-tidy (checks in .clang-tidy) and cppcheck over the compile commands
# of a clang build, cppcheck also with 32-bit type sizes, and
# clang-format --dry-run (style in .clang-format).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
out="${VARNOK_STAGE_DIR:-$src/build-ci}/analysis"
jobs=$(nproc)

. .ci/packages.sh
ensure_packages clang clang-tidy clang-format cppcheck libgtest-dev libbenchmark-dev

own='(DRM|platform|tests|tools|bench|fuzz)/'
src_re=$(printf '%s' "$src" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
rm -rf "$out"
# Configured only: the analyses need the compile commands, not the objects.
CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVARNOK_BUILD_FUZZ=ON >/dev/null
c_includes=(-I "$src/DRM/security_utility/CATA_utility/varnok" -I "$src/platform/teec/include")

echo "-- clang-tidy"
if ! run-clang-tidy -p "$out" -j "$jobs" -quiet -header-filter="^$src_re/$own" "^$src_re/$own" \
    >"$out/clang-tidy.log" 2>&1; then
  sed 's/\x1b\[[0-9;]*m//g' "$out/clang-tidy.log" | grep -E -A3 '^[^ ]+:[0-9]+:[0-9]+: (warning|error):'
  echo "clang-tidy: findings above (whole log: $out/clang-tidy.log)"
  exit 1
fi
# The consumer is built outside the tree; it is checked as the C it is.
clang-tidy --quiet consumer/main.c -- -std=c99 "${c_includes[@]}" 2>"$out/clang-tidy-consumer.err" ||
  { cat "$out/clang-tidy-consumer.err"; exit 1; }

echo "-- cppcheck"
# Suppressed, and why:
#   missingIncludeSystem  system headers are the compiler's business
#   useStlAlgorithm       a matter of taste: the stand-ins' fixed slot tables
#                         read plainly as loops
#   unusedStructMember    in tests/: the case tables' names are read by the
#                         INSTANTIATE_TEST_SUITE_P name generators, which the
#                         googletest model does not expand
#   constParameterCallback in bench/: Google Benchmark fixes the signature
#                         void(benchmark::State &)
suppress=(--suppress=missingIncludeSystem --suppress=useStlAlgorithm "--suppress=unusedStructMember:$src/tests/*"
  "--suppress=constParameterCallback:$src/bench/*")
for platform in unix64 unix32; do
  mkdir -p "$out/cppcheck-$platform"
  cppcheck --project="$out/compile_commands.json" --platform=$platform --library=googletest \
    --enable=warning,style,performance,portability --inline-suppr "${suppress[@]}" \
    --cppcheck-build-dir="$out/cppcheck-$platform" -j "$jobs" --quiet --error-exitcode=1 \
    --template='{file}:{line}: {severity} ({id}): {message}'
  cppcheck --platform=$platform --language=c --std=c99 "${c_includes[@]}" --enable=warning,style,performance,portability \
    --inline-suppr --suppress=missingIncludeSystem --quiet --error-exitcode=1 consumer/main.c
done

echo "-- clang-format"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h')
else
  mapfile -t sources < <(find DRM platform tests tools bench fuzz consumer -name '*.c' -o -name '*.cpp' -o -name '*.h')
fi
clang-format --dry-run -Werror "${sources[@]}"
echo "analysis: no findings in ${#sources[@]} files"
