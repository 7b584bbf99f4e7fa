#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The README's two commands, exactly as written, on a truly fresh Debian 12:
# mmdebstrap makes a minimal root from Debian's archive (the mirrors this
# machine's apt sources name, in a sources entry of bookworm's own:
# bookworm, bookworm-updates, bookworm-security, whichever release this
# machine runs), with git and ca-certificates only; the
# commit is cloned into it and the commands run there as root. A package
# that the README's path needs but does not install fails here, however
# much earlier runs left installed on the machine itself.
#
# The commands are the code lines of the README's first two sh blocks.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs fresh-root

ensure_packages mmdebstrap git ca-certificates

readme_two_commands fresh-root

# Debian's archive as this machine names it, for bookworm; the commit.
fresh_root_checkout "$out" bookworm
# What runs inside, as root: the commands one after the other, the root's
# own folders recorded before and compared after, as on the CI machine.
{
  fresh_root_script_head
  for c in "${commands[@]}"; do
    printf 'echo %q\n' "fresh-root: $c"
    printf '%s\n' "$c"
  done
  echo 'system_folders_changed /root/system-folders.before'
} >"$out/in-root.sh"

progress "mmdebstrap: minimal Debian 12 with git and ca-certificates, then the README's commands at $(git rev-parse --short HEAD)"
start=$SECONDS
fresh_root_run "$out" bookworm fresh-root
grep -E '^(fresh-root|install-deps.sh):|tests passed|^system folders' "$out/run.log"
echo "fresh-root: the README's two commands pass on a fresh Debian 12 ($((SECONDS - start)) s in all)"
