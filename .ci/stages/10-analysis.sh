#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Static analysis of the project's own code, any finding fails the stage:
# clang-tidy (checks in .clang-tidy) and cppcheck over the compile commands
# of a clang build, cppcheck also with 32-bit type sizes, and
# clang-format --dry-run (style in .clang-format). clang-tidy checks each
# source file once, although the build compiles some several times
# (varnok.cpp into each copy of the library).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
out="${VARNOK_STAGE_DIR:-$src/build-ci}/analysis"
jobs=$(nproc)

. .ci/common.sh
deps build test bench analysis

own='(DRM|platform|tests|tools|bench|fuzz)/'
src_re=$(printf '%s' "$src" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
rm -rf "$out"
# Configured only: the analyses need the compile commands, not the objects.
CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVARNOK_BUILD_FUZZ=ON >/dev/null
c_includes=(-I "$src/DRM/security_utility/CATA_utility/varnok" -I "$src/platform/teec/include" -I "$out/version")

# One compile command per source file: the first, which is the product's
# own for varnok.cpp.
mkdir -p "$out/tidy"
python3 - "$out/compile_commands.json" "$out/tidy/compile_commands.json" <<'PY'
import json, os, sys
seen, once = set(), []
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path not in seen:
        seen.add(path)
        once.append(entry)
json.dump(once, open(sys.argv[2], "w"), indent=1)
PY
tidy_files=$(grep -c '"file"' "$out/tidy/compile_commands.json")
progress "clang-tidy: $tidy_files source files, each once, $jobs at once"
if ! run-clang-tidy -p "$out/tidy" -j "$jobs" -quiet -header-filter="^$src_re/$own" "^$src_re/$own" \
    >"$out/clang-tidy.log" 2>&1; then
  sed 's/\x1b\[[0-9;]*m//g' "$out/clang-tidy.log" | grep -E -A3 '^[^ ]+:[0-9]+:[0-9]+: (warning|error):'
  echo "clang-tidy: findings above (whole log: $out/clang-tidy.log)"
  exit 1
fi
# The consumer is built outside the tree; it is checked as the C it is.
clang-tidy --quiet consumer/main.c -- -std=c99 "${c_includes[@]}" 2>"$out/clang-tidy-consumer.err" ||
  { cat "$out/clang-tidy-consumer.err"; exit 1; }

progress "cppcheck: the compile commands of the clang build, for 64- and 32-bit type sizes"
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

progress "clang-format"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h')
else
  mapfile -t sources < <(find DRM platform tests tools bench fuzz consumer -name '*.c' -o -name '*.cpp' -o -name '*.h')
fi
clang-format --dry-run -Werror "${sources[@]}"
echo "analysis: no findings in ${#sources[@]} files"
