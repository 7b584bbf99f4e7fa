# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash
# Kept for stages that source it: everything is in common.sh (deps GROUP...,
# ensure_packages PACKAGE..., progress, skipped_report).
# shellcheck source=.ci/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
