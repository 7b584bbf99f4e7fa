# shellcheck shell=bash
# Kept for stages that source it: everything is in common.sh (deps GROUP...,
# ensure_packages PACKAGE..., progress, skipped_report).
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
