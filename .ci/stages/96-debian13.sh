#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Debian 13 (trixie), today's stable, beside the Debian 12 of the other
# stages: mmdebstrap makes one fresh minimal trixie root (git and
# ca-certificates only; Debian's archive as this machine names it, in a
# sources entry of trixie's own: trixie, trixie-updates, trixie-security;
# bookworm's debian-archive-keyring holds trixie's keys), the commit is
# cloned into it, and there, as root, one step after the other in the same
# root:
#   readme   the README's demo command exactly as written (it installs the
#            build and test groups: GCC 14, CMake 3.31, GoogleTest 1.16),
#            then, with the bench group added (Google Benchmark 1.9), its
#            test command exactly as written over the project's warnings
#            as errors, as .ci/run runs it;
#   client   62-debian-client over trixie's own OP-TEE client (libteec2,
#            4.5, libteec.so.2) and the driver stand-in, for arm64 and
#            armhf (32-bit time_t, said explicitly: the compiler's default
#            is 64); its skips are counted;
#   package  90-debian-package: the packages built against libteec2,
#            lintian, the scratch root with a merged /usr;
# and the root's own folders compared before and after. Every step prints
# its time. The root is thrown away after the hooks.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
stage_dirs debian13

ensure_packages mmdebstrap git ca-certificates debian-archive-keyring

readme_two_commands debian13

fresh_root_checkout "$out" trixie
# What runs inside, as root. Every step says how long it took.
{
  fresh_root_script_head
  # (Called where a failure does not stop the shell: each command says so.)
  echo 'timed() { local name=$1 start=$SECONDS; shift; "$@" || return; echo "debian13: $name: $((SECONDS - start)) s"; }'
  echo 'readme() {'
  printf '  echo %q\n' "debian13: ${commands[0]}"
  printf '  %s || return\n' "${commands[0]}"
  echo '  scripts/install-deps.sh bench || return'
  echo '  cmake -S . -B build -DVARNOK_WERROR=ON -DVARNOK_SIM_TEEC_SOVERSION=2 >/dev/null || return'
  printf '  echo %q\n' "debian13: ${commands[1]}"
  printf '  %s || return\n' "${commands[1]}"
  echo '  skipped_report "README test command" build/Testing/Temporary/LastTest.log'
  echo '}'
  echo 'timed readme readme >/root/readme.log 2>&1 || { tail -n 60 /root/readme.log; exit 1; }'
  echo 'grep -E "^(debian13|install-deps.sh):|tests passed|tests? skipped|^  [0-9]+: " /root/readme.log'
  echo 'timed client env VARNOK_CONFIGS="arm64 armhf" bash .ci/stages/62-debian-client.sh'
  echo 'timed package bash .ci/stages/90-debian-package.sh'
  echo 'system_folders_changed /root/system-folders.before'
} >"$out/in-root.sh"

progress "mmdebstrap: minimal Debian 13 with git and ca-certificates, then the README's commands, the Debian client and the packages at $(git rev-parse --short HEAD)"
start=$SECONDS
fresh_root_run "$out" trixie debian13 env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
cat "$out/run.log"
echo "debian13: the README's commands, the suite over Debian 13's client and its packages pass ($((SECONDS - start)) s in all)"
