#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The development scripts run as root (the README's commands, CI), so a
# file of theirs in a shared temporary folder must not have a name known
# in advance: another user could plant a link there first.
#  1. scripts/install-deps.sh, over stand-ins of apt-get and dpkg-query,
#     with a link planted at the log name it once used (its own pid, kept
#     by exec): the link's target is never written, apt's output reaches
#     standard error when it fails, and the exit status says how it went.
#     Both apt calls wait for apt's lock (DPkg::Lock::Timeout).
#  2. No script of .ci/ or scripts/ names a file in /tmp or $TMPDIR other
#     than through mktemp.
#   bash scripts_temp_files.sh <source folder>
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/varnok-scripts-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0

mkdir "$work/bin" "$work/tmp"
# Not installed, whatever is asked; apt-get as the case wants; root.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "$*" >>"%s/apt-calls"\n[ "$3" = update ] && exit 0\necho "apt says: $*"\nexit "$(cat "%s/apt-status")"\n' "$work" "$work" \
  >"$work/bin/apt-get"
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
chmod +x "$work/bin/"*

for apt_status in 0 100; do
  echo "$apt_status" >"$work/apt-status"
  printf 'precious\n' >"$work/victim"
  status=0
  # $$ of the inner shell is the script's pid once exec runs it.
  PATH="$work/bin:$PATH" TMPDIR="$work/tmp" bash -c \
    'ln -s "$1/victim" "$TMPDIR/install-deps.$$.log"; exec bash "$2" --packages fake-package' \
    sh "$work" "$src/scripts/install-deps.sh" >"$work/out" 2>"$work/err" || status=$?
  want_status=$([ "$apt_status" -eq 0 ] && echo 0 || echo 1)
  if [ "$(cat "$work/victim")" != precious ]; then
    echo "FAIL (apt-get exit $apt_status): the file a planted link named was written: $(cat "$work/victim")"
    fail=1
  fi
  if [ "$status" -ne "$want_status" ]; then
    echo "FAIL (apt-get exit $apt_status): install-deps.sh exit $status, not $want_status"
    cat "$work/out" "$work/err"
    fail=1
  fi
  if [ "$apt_status" -ne 0 ] && ! grep -q '^apt says: -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends fake-package$' "$work/err"; then
    echo "FAIL: apt-get's output is not on standard error:"
    cat "$work/err"
    fail=1
  fi
  # Both apt calls wait for a lock another apt holds, not fail at once.
  if [ "$(grep -c '^-o DPkg::Lock::Timeout=600 \(update\|install\) ' "$work/apt-calls")" -ne 2 ]; then
    echo "FAIL: apt-get is not told to wait for its lock:"
    cat "$work/apt-calls"
    fail=1
  fi
  rm -f "$work/tmp/"* "$work/apt-calls"
done

# shellcheck disable=SC2016 # the pattern names the variable as scripts write it
fixed=$(cd "$src" && grep -nE '(\$\{TMPDIR:-/tmp\}|\$TMPDIR|/tmp)/[A-Za-z0-9_.-]' .ci/*.sh .ci/stages/*.sh scripts/*.sh |
  grep -v 'mktemp' || true)
if [ -n "$fixed" ]; then
  echo "FAIL: fixed names in a shared temporary folder (use mktemp, or keep the output in memory):"
  echo "$fixed"
  fail=1
fi

[ "$fail" -eq 0 ] && echo "install-deps.sh writes no file a planted link names; no script uses a fixed temporary name"
exit "$fail"
