#!/usr/bin/env bash
# The daemon reaches the module only through the library's exports: its
# binary must define none of the functions and objects that the module's and
# the keeper's archives define. A symbol that what the daemon may link (the
# runtime, the tools' common code, its own objects) defines as well is an
# inline function or a template of a shared header, not a copy of the
# module, and is left out (on Windows such comdat symbols show as text).
#
#   daemon_carries_no_module.sh NM BINARY "MODULE_ARCHIVES" "ALLOWED_FILES"
# (each list separated by semicolons)
set -uo pipefail
nm=$1 binary=$2
IFS=';' read -r -a module <<<"$3"
IFS=';' read -r -a allowed <<<"$4"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "name" of each defined code or data symbol of the files.
defined() { "$nm" --defined-only "$@" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBRtdbrVW]$/ { print $3 }' | sort -u; }
"$nm" --defined-only "${module[@]}" >/dev/null || { echo "FAILED: $nm cannot read ${module[*]}"; exit 1; }
"$nm" --defined-only "${module[@]}" | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u >"$work/module"
defined "${allowed[@]}" >"$work/allowed"
comm -23 "$work/module" "$work/allowed" >"$work/own"
count=$(wc -l <"$work/own")
[ "$count" -ge 20 ] || { echo "FAILED: only $count symbols of the module's own in ${module[*]}"; exit 1; }
defined "$binary" >"$work/binary"
[ -s "$work/binary" ] || { echo "FAILED: no symbols in $binary"; exit 1; }
comm -12 "$work/own" "$work/binary" >"$work/found"
if [ -s "$work/found" ]; then
    echo "FAILED: $binary carries $(wc -l <"$work/found") symbols of the module:"
    head -n 40 "$work/found"
    exit 1
fi
echo "$binary: none of the $count symbols of the module's own"
