#!/usr/bin/env bash
# linkmond.exe under Wine refuses a DLL with the interface's export names but
# no version resource of its interface, with the reason and exit status 1,
# and still hosts its own linkmond.dll (which the Ctrl-C test runs).
# Usage: linkmond_refuses_other_interface.sh BINDIR DLLNAME (a DLL in BINDIR)
set -uo pipefail
bindir=$1 dll=$2
export LINKMOND_RUNTIME_DIR="other-interface-test-$$"
cd "$bindir" || exit 1
out=$(wine ./linkmond.exe --library "$dll" 2>&1 </dev/null)
status=$?
echo "$out"
[ "$status" -eq 1 ] || { echo "FAILED: exit status $status, not 1"; exit 1; }
grep -q "linkmond: .*of interface LINKMOND_1" <<<"$out" || { echo "FAILED: no reason given"; exit 1; }
echo "refused"
