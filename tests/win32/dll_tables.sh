#!/usr/bin/env bash
# linkmond.dll as objdump sees it: PE32 for i386, exactly the 32 interface
# names in its export table (plain, no @N), and imports from Windows system
# DLLs only (no libstdc++, libgcc or winpthread DLL to ship beside it).
# Usage: dll_tables.sh OBJDUMP DLL DEF
set -euo pipefail
objdump=$1 dll=$2 def=$3
dump=$("$objdump" -p "$dll")
fail=0

grep -q "file format pei-i386" <<<"$dump" || { echo "FAILED: not a pei-i386 image"; fail=1; }
grep -Eq "^Magic[[:space:]]+010b" <<<"$dump" || { echo "FAILED: not PE32 (magic 010b)"; fail=1; }

expected=$(sed -n '/^EXPORTS/,$p' "$def" | tail -n +2 | sed 's/;.*//' | awk 'NF{print $1}' | sort)
exported=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
if [ "$(wc -l <<<"$expected")" -ne 32 ]; then echo "FAILED: $def does not list 32 names"; fail=1; fi
if [ "$exported" != "$expected" ]; then
  echo "FAILED: the export table differs from $def:"
  diff <(echo "$expected") <(echo "$exported") || true
  fail=1
fi

# Windows' own DLLs, and the C runtime that every Windows has.
allowed='^(kernel32|advapi32|iphlpapi|ws2_32|user32|ntdll|msvcrt|bcrypt|shell32|ole32)\.dll$'
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u)
while read -r name; do
  [ -z "$name" ] && continue
  if ! grep -Eq "$allowed" <<<"$name"; then echo "FAILED: imports $name, not a system DLL"; fail=1; fi
done <<<"$imports"

echo "exports: $(wc -l <<<"$exported"); imports: $(tr '\n' ' ' <<<"$imports")"
exit $fail
