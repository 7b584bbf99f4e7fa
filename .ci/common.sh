# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash
# Sourced by .ci/run and by every stage (from the top of the tree): what a
# step needs installed, a line of progress before a long quiet step, and
# the tests a run skipped.

# A stage run alone says how long it took; under .ci/run the run does.
if [ -z "${VARNOK_CI_RUN:-}" ] && [[ "$0" == *stages/*.sh ]]; then
  trap 'echo "$(basename "$0" .sh): $SECONDS s"' EXIT
fi

# deps GROUP...: installs what scripts/deps/GROUP.txt lists and is missing
# (the same lists the README's commands use).
deps() { scripts/install-deps.sh "$@"; }

# ensure_packages PACKAGE...: the same for packages named one by one.
ensure_packages() { scripts/install-deps.sh --packages "$@"; }

# progress WHAT...: says what a long step without output runs, when it starts.
progress() { echo "-- $* ($(date -u +%H:%M:%S))"; }

# foreign_architectures ARCH...: adds each architecture that dpkg does not
# have yet (native or foreign), and refreshes apt's lists for it: Debian's
# packages of another architecture (multiarch, apt-get download,
# build-dep -a) need both.
foreign_architectures() {
  local arch as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  for arch in "$@"; do
    if [ "$(dpkg --print-architecture)" != "$arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      progress "adding the $arch architecture"
      "${as_root[@]}" dpkg --add-architecture "$arch"
      "${as_root[@]}" apt-get update -qq
    fi
  done
}

# readme_commands: the README's two commands, as written: the code lines
# of its first two sh blocks (the demo's, then the test suite's), one a line.
readme_commands() {
  awk '
    /^```sh$/ { inside = 1; ++blocks; next }
    /^```/ { inside = 0; if (blocks == 2) exit; next }
    inside && !/^[[:space:]]*(#|$)/ { print }' README.md
}

# fuzz_targets: the libFuzzer targets, one per seed corpus
# fuzz/corpus/<target>/, each built as <target>_fuzz.
# A tool's own parser keeps its target and corpus beside it: varnok-profile's
# profile_report, in tools/varnok_profile/; varnok-doctor's doctor_tree.
fuzz_targets() {
  find fuzz/corpus -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort
  echo profile_report
  echo doctor_tree
}
# fuzz_corpus TARGET: its seed corpus, from the top of the tree.
fuzz_corpus() {
  case $1 in
  profile_report) echo tools/varnok_profile/corpus ;;
  doctor_tree) echo tools/varnok_doctor/corpus ;;
  *) echo "fuzz/corpus/$1" ;;
  esac
}
# fuzz_program BUILD_DIR TARGET fuzz|replay: the libFuzzer executable or the
# replay of the corpus.
fuzz_program() {
  case $2 in
  profile_report) echo "$1/tools/varnok_profile/$2_$3" ;;
  doctor_tree) echo "$1/tools/varnok_doctor/$2_$3" ;;
  *) echo "$1/fuzz/$2_$3" ;;
  esac
}

# tee_calls_per_request BUILD_DIR CAPS: what a steady level-0 request costs
# the real TEE client at the kernel's interface, through the library and
# through the bare client that sends two temporary references, counted by
# the stand-in driver of a build over Debian's client (stage 62) with the
# driver's capabilities CAPS (reg,null or none).
tee_calls_per_request() {
  local dir=$1 caps=$2 mode line
  for mode in bare library; do
    line=$(cd "$dir" && VARNOK_TEEDRV_CAPS=$caps ./teedrv-run bench/varnok_request_loop "$mode" 200 | grep -o 'per request: .*') ||
      { echo "varnok_request_loop $mode over the driver ($caps) failed"; return 1; }
    printf '  %-8s %-9s %s\n' "$caps" "$mode" "${line#per request: }"
  done
}

# ctest_junit DIR: where a stage's ctest writes its JUnit report
# (ctest --output-junit), read by skipped_report.
ctest_junit() { echo "$1/ctest-junit.xml"; }

# skipped_report LABEL FILE...: how many test cases were skipped and why,
# from GoogleTest's output in each FILE (a ctest JUnit report or the log of
# a test program). Prints nothing when none was.
skipped_report() {
  local label=$1
  shift
  awk -v label="$label" '
    function plain(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "'\''", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    reason { why[/^\[  SKIPPED \]/ ? "(no reason given)" : plain($0)]++; reason = 0 }
    /: Skipped$/ { reason = 1 }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { ++n }
    END {
      if (n == 0) exit
      printf "%s: %d test%s skipped\n", label, n, n == 1 ? "" : "s"
      for (r in why) printf "  %d: %s\n", why[r], r
    }' "$@"
}

# case_counts LABEL JUNIT [MAX]: how many test cases of a ctest JUnit report
# ran and how many were skipped; with MAX, fails when more were skipped.
case_counts() {
  local label=$1 junit=$2 max=${3:-}
  local total skipped
  total=$(sed -n 's/^[[:space:]]*tests="\([0-9]*\)".*/\1/p' "$junit" | head -n 1)
  skipped=$(sed -n 's/^[[:space:]]*skipped="\([0-9]*\)".*/\1/p' "$junit" | head -n 1)
  echo "$label: $((total - skipped)) cases ran, $skipped skipped"
  if [ -n "$max" ] && [ "$skipped" -gt "$max" ]; then
    echo "$label: more than $max cases skipped"
    return 1
  fi
}

# system_folders: the mode, owner and group of the machine's own folders,
# one line each ("mode owner:group path"), as lstat sees them (a link is
# recorded as a link, not followed). CI runs as root, so a test that acted
# through a link planted in its scratch tree could change any of them.
system_folders() {
  local d
  for d in / /bin /boot /dev /dev/shm /etc /etc/apt /home /lib /lib64 /opt /root /run /sbin /srv /tmp \
    /usr /usr/bin /usr/include /usr/include/*-linux-gnu* /usr/lib /usr/lib/*-linux-gnu* /usr/lib64 \
    /usr/libexec /usr/local /usr/local/bin /usr/local/lib /usr/sbin /usr/share /usr/src \
    /var /var/cache /var/lib /var/lib/apt /var/lib/dpkg /var/log /var/tmp; do
    [ -e "$d" ] || [ -L "$d" ] || continue
    stat -c '%a %U:%G %n' -- "$d"
  done
}

# system_folders_changed BEFORE: the folders of the record BEFORE (made by
# system_folders) as they are now; names every change and fails if there
# is one. Folders that packages installed since then are not compared.
system_folders_changed() {
  local mode owner path now changed=0
  while read -r mode owner path; do
    now=$(stat -c '%a %U:%G' -- "$path" 2>/dev/null || echo "(gone)")
    if [ "$now" != "$mode $owner" ]; then
      [ "$changed" -eq 1 ] || echo "system folders changed during the run:"
      echo "  $path: was $mode $owner, now $now"
      changed=1
    fi
  done <"$1"
  [ "$changed" -eq 0 ] || return 1
  echo "system folders: modes and owners of $(wc -l <"$1") folders as before the suites"
}

# debian_sources SUITE FILE: writes a deb822 sources entry for SUITE,
# SUITE-updates and SUITE-security into FILE (for mmdebstrap), from
# Debian's archive and security archive as this machine's apt sources name
# them for its own release (a mirror stays a mirror), else deb.debian.org.
# Each root gets the entry of its own suite, whatever this machine runs.
debian_sources() {
  local suite=$1 file=$2 codename archive security
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  read -r archive security < <(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v release="$codename" '
    function judge(uri, suites,   n, i, s) {
      n = split(suites, s, " ")
      for (i = 1; i <= n; i++) {
        if (s[i] == release "-security") { if (security == "") security = uri }
        else if (s[i] == release || s[i] == release "-updates") { if (archive == "") archive = uri }
      }
    }
    # One-line entries: deb [options] URI SUITE COMPONENTS...
    /^deb / { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } judge($i, $(i + 1)); next }
    # deb822 stanzas, ended by a blank line.
    /^Types:/ { deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/) }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
    /^[[:space:]]*$/ { if (deb && uri != "") judge(uri, suites); deb = 0; uri = ""; suites = "" }
    END {
      if (deb && uri != "") judge(uri, suites)
      print (archive == "" ? "http://deb.debian.org/debian" : archive), \
        (security == "" ? "http://deb.debian.org/debian-security" : security)
    }')
  cat >"$file" <<EOT
Types: deb
URIs: $archive
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOT
}

# fresh_root_checkout OUT SUITE: an empty OUT holding SUITE's sources entry
# (OUT/SUITE.sources, for mmdebstrap) and this commit cloned into
# OUT/varnok.git, which the stages that make a fresh root copy into it.
fresh_root_checkout() {
  local out=$1 suite=$2 commit
  rm -rf "$out"
  mkdir -p "$out"
  debian_sources "$suite" "$out/$suite.sources"
  commit=$(git rev-parse HEAD)
  git clone --quiet --no-local "$PWD" "$out/varnok.git"
  git -C "$out/varnok.git" checkout --quiet --detach "$commit"
}

# readme_two_commands LABEL: the README's two commands (the code lines of
# its first two sh blocks: the demo's, then the tests') in the array
# commands; any other count stops the script, named LABEL.
readme_two_commands() {
  mapfile -t commands < <(readme_commands)
  [ ${#commands[@]} -eq 2 ] || {
    echo "$1: expected the README's two commands, found ${#commands[@]}"
    exit 1
  }
}

# fresh_root_script_head: the first lines of a fresh root's in-root.sh: it
# stops at the first failure, runs in the checkout, and records the root's
# own folders, to be compared when it ends.
fresh_root_script_head() {
  echo 'set -e'
  echo 'cd /root/varnok'
  echo '. .ci/common.sh'
  echo 'system_folders >/root/system-folders.before'
}

# fresh_root_run OUT SUITE LABEL [RUNNER...]: a minimal SUITE root made by
# mmdebstrap from OUT/SUITE.sources (git and ca-certificates only), the
# commit from OUT/varnok.git cloned into its /root/varnok, OUT/in-root.sh run
# there as root (through RUNNER, e.g. env -i ..., before bash) with its
# output in OUT/run.log. The root is thrown away after the hooks (the null
# format): nothing of it stays on the machine; the hooks run with /dev,
# /proc and /sys in place. On failure the log's end is shown.
fresh_root_run() {
  local out=$1 suite=$2 label=$3
  shift 3
  local runner=""
  [ $# -eq 0 ] || runner="$* "
  if ! TMPDIR="$out" mmdebstrap --quiet --mode=root --variant=minbase --include=git,ca-certificates \
    --customize-hook="echo \"$label: root made after \$((\$(date +%s) - $(date +%s))) s\"" \
    --customize-hook="git clone --quiet '$out/varnok.git' \"\$1/root/varnok\" && cp '$out/in-root.sh' \"\$1/root/\"" \
    --customize-hook="chroot \"\$1\" ${runner}bash /root/in-root.sh >'$out/run.log' 2>&1" \
    "$suite" /dev/null "$out/$suite.sources"; then
    tail -n 60 "$out/run.log"
    echo "$label: FAILED (whole log: $out/run.log)"
    return 1
  fi
}

# stage_dirs [SUB]: what every stage starts from, run from the checkout's
# top: src (the checkout), out (its folder SUB below VARNOK_STAGE_DIR,
# build-ci by default; the folder itself without SUB) and jobs (this
# machine's cores; a stage may set fewer).
# shellcheck disable=SC2034 # the stages read them
stage_dirs() {
  src=$PWD
  out="${VARNOK_STAGE_DIR:-$src/build-ci}${1:+/$1}"
  jobs=$(nproc)
}
