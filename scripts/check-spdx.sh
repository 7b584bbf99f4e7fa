#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Lists every tracked file that lacks an SPDX-License-Identifier line near
# its top and fails if there is one. Files that cannot carry a comment are
# exempt, by the patterns below, each with its reason.
#
#   scripts/check-spdx.sh            every tracked file, and every new one git does not ignore
#   scripts/check-spdx.sh --staged   the files staged for the next commit, as staged (the pre-commit hook)
set -euo pipefail
cd "$(dirname "$0")/.."

# Exempt, and why:
#   *.json                JSON has no comments (CMake presets)
#   */corpus/*            fuzz seed inputs: a line more would change them
#   *.abi                 ABI baselines, written by abidw and compared whole
#   *.png                 pictures
#   debian/source/format  dpkg reads the single line and nothing else
#   debian/compat         the same
#   debian/changelog      dpkg reads every line as part of an entry
#   LICENSE               the licence text itself
exempt='(\.json$|/corpus/|\.abi$|\.png$|^debian/source/format$|^debian/compat$|^debian/changelog$|^LICENSE$)'

staged=0
case "${1:-}" in
  "") ;;
  --staged) staged=1 ;;
  *) echo "usage: scripts/check-spdx.sh [--staged]" >&2; exit 2 ;;
esac

missing=()
if [ "$staged" -eq 1 ]; then
  # What is committed is the index's content, not the working tree's.
  while IFS= read -r -d '' f; do
    [[ "$f" =~ $exempt ]] && continue
    git cat-file blob ":$f" | head -n 5 | grep -q 'SPDX-License-Identifier: ' || missing+=("$f")
  done < <(git diff --cached --name-only --diff-filter=ACMR -z)
else
  while IFS= read -r -d '' f; do
    [[ "$f" =~ $exempt ]] && continue
    [ -f "$f" ] || continue
    head -n 5 -- "$f" | grep -q 'SPDX-License-Identifier: ' || missing+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "check-spdx: ${#missing[@]} file(s) without an SPDX-License-Identifier line in their first five lines:"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
echo "check-spdx: every file carries its licence line"
