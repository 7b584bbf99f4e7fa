#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the Debian packages a task needs, only those that are missing.
#
#   scripts/install-deps.sh [GROUP...]     (default: build test)
#   scripts/install-deps.sh --list [GROUP...]
#   scripts/install-deps.sh --packages PACKAGE...
#
# Each group is a list in scripts/deps/GROUP.txt, one package a line:
#   build     the library, the stand-ins and the demo
#   test      the test suite (GoogleTest)
#   bench     the benchmarks and scripts/instructions.sh
#   analysis  clang-tidy, cppcheck, clang-format
#   sanitize  the AddressSanitizer and UndefinedBehaviorSanitizer builds
#   fuzz      the libFuzzer targets
#   valgrind  the suite under memcheck
#   cross     the ARM builds and their tests under qemu
#   coverage  gcovr, for scripts/coverage.sh
#   debian-client  Debian's OP-TEE client for arm64 (needs that architecture)
#   trace     bpftrace, for the test that attaches to the library's probes
# Runs apt-get as root, or through sudo for an ordinary user. When every
# package is there it only says so: no package list is fetched.
set -euo pipefail

deps="$(cd "$(dirname "$0")" && pwd)/deps"
me=install-deps.sh

usage() {
    sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'
    printf 'groups:'
    for f in "$deps"/*.txt; do printf ' %s' "$(basename "$f" .txt)"; done
    printf '\n'
}

packages_of() { # group
    local file="$deps/$1.txt"
    sed -e 's/#.*//' -e 's/[[:space:]]//g' "$file" | grep -v '^$' || true
}

list=0
explicit=0
case "${1:-}" in
-h | --help)
    usage
    exit 0
    ;;
--list)
    list=1
    shift
    ;;
--packages)
    explicit=1
    shift
    [ $# -gt 0 ] || { echo "$me: --packages needs at least one package" >&2; exit 2; }
    ;;
-*)
    echo "$me: unknown option $1" >&2
    usage >&2
    exit 2
    ;;
esac

wanted=()
if [ "$explicit" -eq 1 ]; then
    wanted=("$@")
    what="packages $*"
else
    [ $# -gt 0 ] || set -- build test
    for group in "$@"; do
        [ -f "$deps/$group.txt" ] || { echo "$me: no group '$group'" >&2; usage >&2; exit 2; }
        mapfile -t -O "${#wanted[@]}" wanted < <(packages_of "$group")
    done
    what="groups $*"
fi
# Each package once, in the order first named.
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | awk 'NF && !seen[$0]++')

if [ "$list" -eq 1 ]; then
    printf '%s\n' "${wanted[@]}"
    exit 0
fi

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "$me: needs Debian's dpkg-query and apt-get; install these by hand: ${wanted[*]}" >&2
    exit 1
fi

missing=()
for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -eq 0 ]; then
    echo "$me: $what: all ${#wanted[@]} packages installed"
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null; then
    as_root=(sudo)
else
    echo "$me: missing ${missing[*]}; installing needs root, and there is no sudo. As root, run:" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

start=$SECONDS
echo "$me: installing ${missing[*]} (for $what)"
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg (an unattended upgrade, a second install) holds
# apt's locks for a while: wait for them rather than fail at once.
lock_wait=(-o "DPkg::Lock::Timeout=${VARNOK_APT_LOCK_TIMEOUT:-600}")
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${lock_wait[@]}" update -qq
# apt's output is kept in memory and shown only when it fails: a log file
# of a predictable name in a shared folder is one another user can plant a
# link at, and this runs as root.
if ! log=$("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" 2>&1); then
    printf '%s\n' "$log" >&2
    echo "$me: apt-get install ${missing[*]} failed" >&2
    exit 1
fi
echo "$me: installed ${missing[*]} in $((SECONDS - start)) s"
