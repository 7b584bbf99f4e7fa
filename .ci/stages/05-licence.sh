#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Every file carries its licence line (scripts/check-spdx.sh lists the
# exemptions and why).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/common.sh
scripts/check-spdx.sh
