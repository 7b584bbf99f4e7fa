#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# varnok-doctor(1) renders without a warning, and it and --help name the
# same options. Usage: man_page.sh PAGE DOCTOR [EMULATOR...]
page=$1
shift
if ! command -v man >/dev/null 2>&1; then
    echo "skipped: man (man-db) is not installed"
    exit 77
fi
warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    printf 'man --warnings -l %s:\n%s\n' "$page" "$warnings"
    exit 1
fi
help=$("$@" --help) || { echo "varnok-doctor --help failed"; exit 1; }
# Options as the help writes them, and as the page's source does (\-\-).
in_help=$(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u)
in_page=$(sed -e 's/\\-/-/g' "$page" | grep -o -- '--[a-z][a-z-]*' | sort -u)
if [ "$in_help" != "$in_page" ]; then
    echo "options of --help and of the page differ:"
    echo "--help: $(echo $in_help)"
    echo "page:   $(echo $in_page)"
    exit 1
fi
echo "page clean; options: $(echo $in_help)"
