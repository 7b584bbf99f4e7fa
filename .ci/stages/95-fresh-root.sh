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
src=$PWD
out="${VARNOK_STAGE_DIR:-$src/build-ci}/fresh-root"

. .ci/common.sh
ensure_packages mmdebstrap git ca-certificates

mapfile -t commands < <(readme_commands)
[ ${#commands[@]} -eq 2 ] || { echo "fresh-root: expected the README's two commands, found ${#commands[@]}"; exit 1; }

# Debian's archive as this machine names it, for bookworm; the commit.
fresh_root_checkout "$out" bookworm
# What runs inside, as root: the commands one after the other, the root's
# own folders recorded before and compared after, as on the CI machine.
{
  echo 'set -e'
  echo 'cd /root/varnok'
  echo '. .ci/common.sh'
  echo 'system_folders >/root/system-folders.before'
  for c in "${commands[@]}"; do
    printf 'echo %q\n' "fresh-root: $c"
    printf '%s\n' "$c"
  done
  echo 'system_folders_changed /root/system-folders.before'
} >"$out/in-root.sh"

progress "mmdebstrap: minimal Debian 12 with git and ca-certificates, then the README's commands at $(git rev-parse --short HEAD)"
start=$SECONDS
# The root is thrown away after the hooks (the null format): nothing of it
# stays on the machine. The hooks run with /dev, /proc and /sys in place.
if ! TMPDIR="$out" mmdebstrap --quiet --mode=root --variant=minbase --include=git,ca-certificates \
  --customize-hook="echo \"fresh-root: root made after \$((\$(date +%s) - $(date +%s))) s\"" \
  --customize-hook="git clone --quiet '$out/varnok.git' \"\$1/root/varnok\" && cp '$out/in-root.sh' \"\$1/root/\"" \
  --customize-hook="chroot \"\$1\" bash /root/in-root.sh >'$out/run.log' 2>&1" \
  bookworm /dev/null "$out/bookworm.sources"; then
  tail -n 60 "$out/run.log"
  echo "fresh-root: FAILED (whole log: $out/run.log)"
  exit 1
fi
grep -E '^(fresh-root|install-deps.sh):|tests passed|^system folders' "$out/run.log"
echo "fresh-root: the README's two commands pass on a fresh Debian 12 ($((SECONDS - start)) s in all)"
