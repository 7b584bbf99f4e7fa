# shellcheck shell=bash
# Sourced by .ci/run and its stages: installs the Debian packages a fresh
# machine lacks, and says how long that took.
ensure_packages() {
  local need=() pkg start=$SECONDS
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
  done
  [ "${#need[@]}" -gt 0 ] || return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  echo "installed ${need[*]} in $((SECONDS - start)) s"
}
