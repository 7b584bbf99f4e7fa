#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Checks the hardening of every object linked into the shipped library, in
# the built file itself (so it holds whatever the compiler inlined where):
#  - stack protector: every function whose frame holds an array (a local
#    array, or a structure or union with one, its own or that of a helper
#    inlined into it) checks a canary, that is, calls __stack_chk_fail;
#  - FORTIFY: every optimised compilation unit that uses a C library call
#    glibc checks (memcpy, memset, printf, snprintf, open...) went through
#    glibc's checking wrappers (their headers are in its line table).
# Which function holds what comes from the debug information: an optimised
# build without it (Release) cannot be checked and is skipped (exit 77).
# Usage: library_hardening.sh READELF OBJDUMP LIBRARY
set -eu
readelf=$1
objdump=$2
library=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/varnok-hardening.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$readelf" --debug-dump=info -W "$library" >"$work/info" 2>"$work/err" || { cat "$work/err"; exit 1; }
"$readelf" --debug-dump=rawline -W "$library" >"$work/line" 2>"$work/err" || { cat "$work/err"; exit 1; }
"$objdump" -d --no-show-raw-insn "$library" >"$work/code" 2>"$work/err" || { cat "$work/err"; exit 1; }
if ! grep -q 'DW_TAG_compile_unit' "$work/info"; then
  echo "$library has no debug information: nothing to check (build with -g, e.g. RelWithDebInfo)"
  exit 77
fi

awk '
function num(h) { h = tolower(h); sub(/^0x/, "", h); sub(/^0+/, "", h); return h == "" ? "0" : h }
function strval(v) { sub(/^\([a-z_0-9]+\) (\(offset: (0x)?[0-9a-f]+\): )?/, "", v); return v }
# Does a value of this type hold an array (itself, or in a member)?
function holds(t,   k, n, parts, r) {
  if (t == "") return 0
  if (t in held) return held[t]
  held[t] = 0 # a structure that refers to itself through a member
  if (tag[t] == "DW_TAG_array_type") r = 1
  else if (tag[t] ~ /^DW_TAG_(structure|union|class)_type$/) {
    r = 0; n = split(members[t], parts, " ")
    for (k = 1; k <= n && !r; k++) r = holds(parts[k])
  } else if (tag[t] ~ /^DW_TAG_(typedef|const_type|volatile_type|restrict_type|atomic_type)$/) r = holds(type[t])
  else r = 0
  held[t] = r
  return r
}
function fname(d) {
  while (d != "" && !(d in linkage) && !(d in name)) d = (d in origin) ? origin[d] : spec[d]
  return d == "" ? "?" : ((d in linkage) ? linkage[d] : name[d])
}
FNR == 1 { ++part }

# --- the debug information: functions, their variables, types; units
part == 1 && /^ *<[0-9]+><[0-9a-f]+>: Abbrev Number:/ {
  match($0, /<[0-9]+>/); depth = substr($0, RSTART + 1, RLENGTH - 2) + 0
  rest = substr($0, RSTART + RLENGTH); match(rest, /<[0-9a-f]+>/); cur = substr(rest, RSTART + 1, RLENGTH - 2)
  if ($0 ~ /Abbrev Number: 0( |$)/) { cur = ""; next }
  match($0, /\(DW_TAG_[a-z_]+\)/); tag[cur] = substr($0, RSTART + 1, RLENGTH - 2)
  stack[depth] = cur; parent[cur] = depth > 0 ? stack[depth - 1] : ""
  if (depth == 0) unit = cur
  cu[cur] = unit
  order[++dies] = cur
  next
}
part == 1 && cur != "" && /^ *<[0-9a-f]+> +DW_AT_/ {
  match($0, /DW_AT_[a-z_]+/); at = substr($0, RSTART, RLENGTH)
  val = $0; sub(/^[^:]*: /, "", val)
  ref = ""; if (match(val, /<0x[0-9a-f]+>/)) ref = substr(val, RSTART + 3, RLENGTH - 4)
  if (at == "DW_AT_type") type[cur] = ref
  else if (at == "DW_AT_abstract_origin") origin[cur] = ref
  else if (at == "DW_AT_specification") spec[cur] = ref
  else if (at == "DW_AT_name") name[cur] = strval(val)
  else if (at == "DW_AT_linkage_name") linkage[cur] = strval(val)
  else if (at == "DW_AT_location") loc[cur] = val
  else if (at == "DW_AT_low_pc") { v = val; sub(/^\([a-z0-9_]+\) /, "", v); lowpc[cur] = num(v) }
  else if (at == "DW_AT_ranges") ranges[cur] = 1
  else if (at == "DW_AT_producer") producer[cur] = strval(val)
  else if (at == "DW_AT_stmt_list") { v = val; sub(/^\([a-z0-9_]+\) /, "", v); stmt[cur] = num(v) }
  next
}

# --- the line tables: each unit'"'"'s files
part == 2 && /^ *Offset: +0x[0-9a-f]+$/ { table = num($2); next }
part == 2 && /^ *Offset: +[0-9]+$/ { table = num(sprintf("%x", $2)); next }
part == 2 && /The File Name Table/ { infiles = 1; next }
part == 2 && /^ *$/ { infiles = 0; next }
part == 2 && infiles && /^ +[0-9]+[ \t]/ { files[table] = files[table] " " $NF " "; next }

# --- the code: each symbol, and which ones call __stack_chk_fail
part == 3 && /^[0-9a-f]+ <[^>]+>:$/ {
  sym = $2; sub(/^</, "", sym); sub(/>:$/, "", sym)
  symat[num($1)] = sym
  next
}
part == 3 && /<__stack_chk_fail(@plt)?>/ { canary[sym] = 1 }

END {
  for (i = 1; i <= dies; i++) {
    d = order[i]
    if (tag[d] == "DW_TAG_member" || tag[d] == "DW_TAG_inheritance") members[parent[d]] = members[parent[d]] " " type[d]
  }
  # Functions whose frame holds an array: variables with a place of their
  # own in the function (a static one is not on the stack).
  for (i = 1; i <= dies; i++) {
    d = order[i]
    if (tag[d] != "DW_TAG_variable" || !(d in loc) || loc[d] ~ /DW_OP_addr[^x]/) continue
    t = (d in type) ? type[d] : type[origin[d]]
    if (!holds(t)) continue
    f = parent[d]
    while (f != "" && !(tag[f] == "DW_TAG_subprogram" && ((f in lowpc) || (f in ranges)))) f = parent[f]
    if (f == "") continue
    vn = (d in name) ? name[d] : name[origin[d]]
    if (!(f in arrays)) fns[++nfns] = f
    arrays[f] = arrays[f] " " vn
  }
  bad = 0
  for (i = 1; i <= nfns; i++) {
    f = fns[i]
    if (f in lowpc && (lowpc[f] in symat)) s = symat[lowpc[f]]
    else s = fname(f)
    found = (s in canary)
    for (x in canary) if (index(x, s ".cold") == 1) found = 1
    printf "%s %s: holds%s\n", found ? "protected  " : "UNPROTECTED", s, arrays[f]
    if (!found) bad = 1
  }
  if (nfns == 0) { print "no function holding an array was found: the check cannot work on this file"; bad = 1 }

  # FORTIFY: the call, and the glibc header whose wrapper checks it.
  split("memcpy memmove memset mempcpy strcpy stpcpy strncpy strcat strncat", a, " ")
  for (k in a) wrapper[a[k]] = "string_fortified.h"
  split("printf fprintf sprintf snprintf vprintf vfprintf vsprintf vsnprintf fgets fread", a, " ")
  for (k in a) wrapper[a[k]] = "stdio2.h"
  split("open open64 openat openat64", a, " ")
  for (k in a) wrapper[a[k]] = "fcntl2.h"
  for (i = 1; i <= dies; i++) {
    d = order[i]
    if (tag[d] != "DW_TAG_subprogram") continue
    n = (d in linkage) ? linkage[d] : name[d]
    sub(/^__builtin_/, "", n)
    if (n in wrapper) uses[cu[d]] = uses[cu[d]] " " n
  }
  for (i = 1; i <= dies; i++) {
    u = order[i]
    if (tag[u] != "DW_TAG_compile_unit") continue
    # The last -O wins; FORTIFY needs the optimiser.
    opt = ""; np = split(producer[u], w, " ")
    for (k = 1; k <= np; k++) if (w[k] ~ /^-O/) opt = w[k]
    if (opt == "-O0") { printf "unoptimised %s: FORTIFY does not apply\n", name[u]; continue }
    # clang records no options unless asked (-grecord-command-line).
    if (opt == "") { printf "no options recorded for %s: FORTIFY not checked\n", name[u]; continue }
    n = split(uses[u], c, " "); missing = ""; seen = ""
    for (k = 1; k <= n; k++) {
      h = wrapper[c[k]]
      if (index(files[stmt[u]], " " h " ") == 0 && index(missing, " " c[k] " ") == 0) missing = missing " " c[k] " "
    }
    if (missing != "") { gsub(/  +/, " ", missing); sub(/ $/, "", missing); printf "UNFORTIFIED %s: calls%s unchecked\n", name[u], missing; bad = 1 }
    else if (n > 0) printf "fortified   %s\n", name[u]
  }
  exit bad
}' "$work/info" "$work/line" "$work/code" >"$work/report" || status=$?
# Readable names where the tool is there.
if command -v c++filt >/dev/null 2>&1; then c++filt <"$work/report"; else cat "$work/report"; fi
exit "${status:-0}"
