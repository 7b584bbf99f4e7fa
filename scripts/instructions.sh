#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Instructions per steady-state request at debug level 0, counted by
# callgrind (deterministic, whatever else the machine is doing), split by
# the object file that executes them. The figure that matters is the
# library's own code: what libvarnok adds to the TEE call, without the TEE
# client, the trusted application and the translation.
#
#   scripts/instructions.sh [--budget N] [--requests N] [BUILD_DIR]
#
# BUILD_DIR (default: build) holds bench/varnok_request_loop. Each client
# is run with N and 2N requests; the difference divided by N is exactly N
# steady requests' worth, free of loading and of the first request. Exits
# 1 when the library's own code takes more than the budget.
set -euo pipefail

budget=62
requests=1000
build=build
usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --budget | --requests)
      if [ $# -lt 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
        echo "instructions.sh: $1 needs a number" >&2
        usage >&2
        exit 2
      fi
      if [ "$1" = --budget ]; then budget="$2"; else requests="$2"; fi
      shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "instructions.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
[ "$requests" -gt 0 ] || { echo "instructions.sh: --requests must be at least 1" >&2; exit 2; }

loop="$build/bench/varnok_request_loop"
if [ ! -x "$loop" ]; then
  echo "instructions.sh: $loop not found; build it first: cmake -S . -B $build && cmake --build $build --target varnok_request_loop" >&2
  exit 2
fi
for tool in valgrind callgrind_annotate; do
  command -v "$tool" > /dev/null || { echo "instructions.sh: $tool not found (Debian: valgrind)" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/varnok-instructions.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Self cost (instructions executed in each object file) of one run, as
# "object count" lines.
per_object() {
  callgrind_annotate --threshold=100 --auto=no --inclusive=no "$1" |
    awk '
      /^ *[0-9][0-9,]* / && match($0, /\[[^][]*\]$/) {
        obj = substr($0, RSTART + 1, RLENGTH - 2); sub(/.*\//, "", obj)
        n = $1; gsub(/,/, "", n); sum[obj] += n
      }
      END { for (o in sum) print o, sum[o] }'
}

run() { # mode requests
  local out="$work/$1.$2"
  if ! valgrind --tool=callgrind --callgrind-out-file="$out" "$loop" "$1" "$2" \
      > "$work/$1.$2.stdout" 2> "$work/$1.$2.log"; then
    echo "instructions.sh: $loop $1 $2 failed under valgrind:" >&2
    cat "$work/$1.$2.log" >&2
    exit 1
  fi
  per_object "$out" > "$out.objects"
}

# Per-request instructions by group: the difference of the 2N and N runs.
for mode in library bare; do
  run "$mode" "$requests"
  run "$mode" "$((2 * requests))"
  awk -v n="$requests" -v mode="$mode" '
    function group(o) {
      if (o ~ /^libvarnok/) return "library"
      if (o ~ /^libteec/ || o ~ /^libsvp_ta_sim/) return "tee"
      if (o ~ /^libhalvex/) return "translation"
      return "other"
    }
    FNR == NR { first[group($1)] += $2; next }
    { second[group($1)] += $2 }
    END {
      split("library tee translation other", g, " ")
      for (i = 1; i <= 4; ++i) {
        d = second[g[i]] - first[g[i]]
        printf "%s %s %.1f\n", mode, g[i], d / n
      }
    }' "$work/$mode.$requests.objects" "$work/$mode.$((2 * requests)).objects"
done > "$work/figures"

get() { awk -v m="$1" -v g="$2" '$1 == m && $2 == g { print $3 }' "$work/figures"; }
lib_own=$(get library library)
lib_tee=$(get library tee)
lib_tr=$(get library translation)
lib_other=$(get library other)
bare_tee=$(get bare tee)
bare_other=$(get bare other)
lib_total=$(awk -v a="$lib_own" -v b="$lib_tee" -v c="$lib_tr" -v d="$lib_other" 'BEGIN { printf "%.1f", a + b + c + d }')
bare_total=$(awk -v a="$(get bare library)" -v b="$bare_tee" -v c="$(get bare translation)" -v d="$bare_other" \
  'BEGIN { printf "%.1f", a + b + c + d }')

echo "instructions per steady-state request at debug level 0 (callgrind, $requests vs $((2 * requests)) requests)"
printf '  %-44s %8s %8s\n' "" library bare
printf '  %-44s %8s %8s\n' "libvarnok's own code" "$lib_own" "-"
printf '  %-44s %8s %8s\n' "TEE client and trusted application stand-ins" "$lib_tee" "$bare_tee"
printf '  %-44s %8s %8s\n' "address translation (libhalvex)" "$lib_tr" "-"
printf '  %-44s %8s %8s\n' "libc and the rest" "$lib_other" "$bare_other"
printf '  %-44s %8s %8s\n' "whole request" "$lib_total" "$bare_total"
if awk -v v="$lib_own" -v b="$budget" 'BEGIN { exit !(v > b) }'; then
  echo "FAIL: libvarnok's own code takes $lib_own instructions per request, over the budget of $budget" >&2
  exit 1
fi
echo "libvarnok's own code: $lib_own instructions per request (budget $budget)"
