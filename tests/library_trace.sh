#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# bpftrace attached to the library's USDT probes while the demo plays a
# stream with failures and peaks injected:
#  1. a counting program sees exactly one request_done per buffer, each
#     with the buffer's length, the injected failures with their result
#     and origin, and the other probes once per event of the stream;
#  2. the shipped script (varnok-requests.bt) prints its totals, its
#     failures by result and origin, a line per peak and its histogram.
# Each run attaches to a private copy of the library (a uprobe follows the
# file), so that the test copies other cases load are not traced.
# Needs root and uprobes: skipped (77) with the reason otherwise.
#   library_trace.sh BPFTRACE DEMO LIBRARY SCRIPT PROBES(ON|OFF)
set -euo pipefail
bpftrace=$1
demo=$2
library=$3
script=$4
probes=$5

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}
[ "$probes" = ON ] || skip "the library was built without probes (<sys/sdt.h> not found)"
[ "$(id -u)" -eq 0 ] || skip "attaching uprobes needs root (uid $(id -u))"
if [ -z "$bpftrace" ] || [ ! -x "$bpftrace" ]; then skip "bpftrace is not installed (Debian: bpftrace)"; fi
[ -e /sys/bus/event_source/devices/uprobe ] || skip "the kernel has no uprobes (no /sys/bus/event_source/devices/uprobe)"

work=$(mktemp -d "${TMPDIR:-/tmp}/varnok-trace.XXXXXX")
tracer=
cleanup() {
  if [ -n "$tracer" ]; then kill -INT "$tracer" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cp "$library" "$work/"
copy="$work/${library##*/}"

# trace PROGRAM OUT ARGS...: starts bpftrace in the background and waits
# until its probes are attached (it runs BEGIN after attaching them).
trace() {
  local program=$1 out=$2
  shift 2
  "$bpftrace" "$program" "$@" >"$out" 2>"$out.err" &
  tracer=$!
  for _ in $(seq 300); do
    grep -q "$ready" "$out" 2>/dev/null && return 0
    if ! kill -0 "$tracer" 2>/dev/null; then
      cat "$out" "$out.err"
      # Root without the right to load BPF programs (a container, a locked-down kernel).
      if grep -Eqi 'operation not permitted|permission denied|lockdown' "$out.err"; then
        tracer=
        skip "bpftrace may not attach here: $(grep -Eim 1 'operation not permitted|permission denied|lockdown' "$out.err")"
      fi
      tracer=
      fail "bpftrace ended before it attached"
    fi
    sleep 0.1
  done
  cat "$out" "$out.err"
  fail "bpftrace did not attach within 30 s"
}
# untrace: ends bpftrace as Ctrl-C does and waits for its last words.
untrace() {
  kill -INT "$tracer"
  wait "$tracer" || true
  tracer=
}
# play ARGS...: the demo over the private copy, in a folder of its own.
play() {
  rm -rf "$work/files"
  mkdir -p "$work/files"
  LD_LIBRARY_PATH="$work" "$demo" --dir "$work/files" "$@" >"$work/demo.out" 2>"$work/demo.err" ||
    { cat "$work/demo.out" "$work/demo.err"; fail "the demo failed"; }
}
# demo_count WORD: the demo's own count of "N WORD" on its requests line.
demo_count() { sed -n "s/^requests: .* \([0-9][0-9]*\) $1.*/\1/p; s/^requests: \([0-9][0-9]*\) $1.*/\1/p" "$work/demo.out" | head -n 1; }
# map_value OUT KEY: the value bpftrace printed for a map entry "@KEY: N".
map_value() { sed -n "s/^@$2: \([0-9][0-9]*\)$/\1/p" "$1" | head -n 1; }

# --- 1. every request, counted --------------------------------------------
buffers=120
size=12288
cat >"$work/count.bt" <<'EOF'
BEGIN { printf("attached\n"); }
usdt:$1:varnok:request_start { @start[arg1] = count(); }
usdt:$1:varnok:request_done { @done[arg0, arg1, arg2] = count(); }
usdt:$1:varnok:session_open { @open[arg0, arg2] = count(); }
usdt:$1:varnok:session_close { @close = count(); }
usdt:$1:varnok:stream_info { @info[arg0, arg1, arg2, arg3] = count(); }
usdt:$1:varnok:debug_level { @level[arg0, arg1] = count(); }
usdt:$1:varnok:unlock { @unlock[arg0, arg1] = count(); }
EOF
ready=attached
trace "$work/count.bt" "$work/count.out" "$copy"
play --buffers "$buffers" --size "$size" --latency-us 20 --fail-rate 0.1 --seed 7 --level 1
untrace
out=$work/count.out
sent=$(demo_count sent)
failed=$(demo_count failed)
opened=$(sed -n 's/^sessions: \([0-9]*\) opened, \([0-9]*\) closed.*/\1/p' "$work/demo.out")
closed=$(sed -n 's/^sessions: \([0-9]*\) opened, \([0-9]*\) closed.*/\2/p' "$work/demo.out")
if [ "$sent" != "$buffers" ] || [ -z "$failed" ] || [ "$failed" -eq 0 ]; then
  cat "$work/demo.out"
  fail "the demo did not play $buffers buffers with failures"
fi
# 0xffff0000 TEEC_ERROR_GENERIC, origin 4 TEEC_ORIGIN_TRUSTED_APP: the
# demo's injected failure; a success carries its origin, the TA's.
want="@done[$size, 0, 4]: $((buffers - failed))
@done[$size, 4294901760, 4]: $failed"
got=$(grep '^@done\[' "$out" | sort || true)
[ "$got" = "$(sort <<<"$want")" ] ||
  { cat "$out" "$out.err"; fail "request_done: expected
$want
got
$got"; }
if [ "$(grep -c '^@start\[' "$out")" -ne 1 ] || [ "$(map_value "$out" "start\[$size\]")" != "$buffers" ]; then
  cat "$out"
  fail "request_start: not one per buffer of $size bytes"
fi
[ "$(map_value "$out" "open\[0, 0\]")" = "$opened" ] || { cat "$out"; fail "session_open: not $opened successful opens"; }
[ "$(map_value "$out" close)" = "$closed" ] || { cat "$out"; fail "session_close: not $closed closes"; }
[ "$(map_value "$out" "info\[1, 2, 3, 0\]")" = 1 ] || { cat "$out"; fail "stream_info: not one 259 with 1, 2, 3"; }
[ "$(map_value "$out" "level\[1, 1\]")" = 1 ] || { cat "$out"; fail "debug_level: not level 1 sent once"; }
[ "$(map_value "$out" "unlock\[0, 0\]")" = 1 ] || { cat "$out"; fail "unlock: not one UnLockAVBuffer"; }
echo "counted: $buffers request_start and request_done of $size bytes ($failed failed: GENERIC, origin TRUSTED_APP);" \
  "$opened session_open, $closed session_close, stream_info, debug_level and unlock once"

# --- 2. the shipped script ------------------------------------------------
ready="Ctrl-C to end"
trace "$script" "$work/script.out" "$copy"
play --buffers 60 --latency-us 100 --peak-rate 0.1 --peak-ms 35 --fail-rate 0.1 --seed 3
untrace
out=$work/script.out
failed=$(demo_count failed)
cat "$out"
[ "$(map_value "$out" requests)" = 60 ] || fail "the script did not count 60 requests"
[ "$(map_value "$out" "failures\[GENERIC, TRUSTED_APP\]")" = "$failed" ] ||
  fail "the script did not count $failed failures as GENERIC, TRUSTED_APP"
grep -q '^@latency_us: *$' "$out" || fail "no histogram"
# A bucket line of the histogram: [low, high)  count |bar|.
grep -Eq '^\[[0-9KM, ]+\)? +[1-9][0-9]* \|@+ *\|$' "$out" || fail "the histogram has no bucket with requests"
grep -Eq '^\[32K, 64K\) +[1-9][0-9]* \|' "$out" || fail "no request in the histogram's 32-64 ms bucket"
peaks=$(grep -c ' peak: pid [0-9]*, [0-9]* us for 16384 bytes, result 0x00000000$' "$out" || true)
[ "$peaks" -gt 0 ] || fail "no peak named"
echo "the script: 60 requests, $failed failures, $peaks peaks named, its histogram printed"
