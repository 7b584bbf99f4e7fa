#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The pre-commit hook (scripts/pre-commit), installed with its one command
# in a scratch clone-like repository holding the tree's .clang-format and
# scripts: a clean file commits; a badly formatted source, a file without
# its licence line, and a bad source whose fix is not staged are refused,
# each naming the file. Skipped (77) without git or clang-format 14.
#   bash pre_commit_hook.sh <source folder> <scratch base>
set -euo pipefail
src=$1
base=$2
if ! command -v git >/dev/null; then
  echo "SKIP: git is not installed"
  exit 77
fi
# The hook checks the format with clang-format 14 only, as stage 10-analysis.
formatter=clang-format
command -v clang-format-14 >/dev/null && formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
  echo "SKIP: clang-format is not installed"
  exit 77
fi
if [ "$("$formatter" --version | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')" != 14 ]; then
  echo "SKIP: $formatter is not version 14, whose format the hook checks"
  exit 77
fi
mkdir -p "$base"
work=$(mktemp -d "$base/pre-commit.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0

cd "$work"
git init -q .
git config user.name "Hook Test"
git config user.email "hook@test.invalid"
git config commit.gpgsign false
mkdir scripts
cp "$src/.clang-format" .
cp "$src/scripts/pre-commit" "$src/scripts/check-spdx.sh" scripts/
git add -A
git commit -q --no-verify -m "the tree's style and scripts"
out=$(scripts/pre-commit --install)
if ! [ -L .git/hooks/pre-commit ]; then
  echo "FAIL: scripts/pre-commit --install made no hook: $out"
  exit 1
fi

good='// SPDX-License-Identifier: BSD-2-Clause
int answer() { return 42; }
'
# commit <name> <want: ok|refused> <expected text in the output, for a refusal>
commit() {
  local name=$1 want=$2 text=${3:-} status=0
  output=$(git commit -q -m "$name" 2>&1) || status=$?
  if [ "$want" = ok ] && [ "$status" -ne 0 ]; then
    echo "FAIL ($name): refused:"
    echo "$output"
    fail=1
  elif [ "$want" = refused ] && [ "$status" -eq 0 ]; then
    echo "FAIL ($name): committed"
    fail=1
  elif [ "$want" = refused ] && ! grep -qF -- "$text" <<<"$output"; then
    echo "FAIL ($name): the refusal does not say '$text':"
    echo "$output"
    fail=1
  fi
  git reset -q --hard HEAD
}

printf '%s' "$good" >clean.cpp
git add clean.cpp
commit clean ok

printf '// SPDX-License-Identifier: BSD-2-Clause\nint   badly (  ) {return 1 ;}\n' >bad.cpp
git add bad.cpp
commit badly-formatted refused "bad.cpp is not clang-format clean"

printf 'int unlicensed() { return 0; }\n' >nolicence.cpp
git add nolicence.cpp
commit no-licence-line refused "nolicence.cpp"

printf 'a note without its licence line\n' >notes.md
git add notes.md
commit no-licence-line-in-a-document refused "notes.md"

# What is committed is what is staged: a fix left in the working tree
# does not let the bad content through.
printf '// SPDX-License-Identifier: BSD-2-Clause\nint   staged (  ) {return 1 ;}\n' >staged.cpp
git add staged.cpp
printf '%s' "$good" >staged.cpp
commit fix-not-staged refused "staged.cpp is not clang-format clean"

[ "$fail" -eq 0 ] && echo "the pre-commit hook installs with one command and refuses what it should"
exit "$fail"
