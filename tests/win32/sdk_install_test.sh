#!/usr/bin/env bash
# The Windows SDK tree that `cmake --install` of the win32 build gives: the
# files a developer needs are there, both import libraries name the exports
# (MSVC's with the i386 cdecl decoration), and a C host built against the
# installed tree alone, once with each import library, runs under Wine.
#
#   sdk_install_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source=$2
prefix=i686-w64-mingw32
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cmake --install "$build" --prefix "$work/sdk" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "FAIL: cmake --install"
    exit 1
fi
sdk=$work/sdk
for f in README-Windows.txt include/linkmond.h bin/linkmond.dll bin/linkmond.exe bin/linkmond-keeper.exe bin/linkmondctl.exe \
    lib/linkmond.def lib/liblinkmond.dll.a lib/linkmond.lib; do
    [ -f "$sdk/$f" ] || fail "no $f in the installed tree"
done

# Every name of the .def in both import libraries.
names=$(sed -n '/^EXPORTS/,$p' "$source/api/linkmond.def" | tail -n +2 | sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p')
for lib in liblinkmond.dll.a linkmond.lib; do
    symbols=$("$prefix-nm" "$sdk/lib/$lib" 2>/dev/null)
    for n in $names; do
        grep -q " __imp__${n}\$" <<<"$symbols" || fail "$lib does not import $n as __imp__$n"
    done
done

version=$(sed -n 's/^#define LINKMOND_VERSION_STRING "\(.*\)"$/\1/p' "$sdk/include/linkmond.h")
expected="version $version ($version)"$'\nrunning 1\ncable 1\nwanSta 2'
for lib in -llinkmond "$sdk/lib/linkmond.lib"; do
    exe=$work/host-$(basename -- "${lib#-l}" .lib).exe
    if ! "$prefix-gcc" -std=c99 -pedantic -Wall -Wextra -Werror -I "$sdk/include" "$source/tests/win32/sdk_host.c" \
        -L "$sdk/lib" "$lib" -o "$exe" >"$work/cc.log" 2>&1; then
        cat "$work/cc.log"
        fail "a C host does not build against the installed tree with $lib"
        continue
    fi
    cp "$sdk/bin/linkmond.dll" "$work/"
    out=$(LINKMOND_RUNTIME_DIR="sdk-host-$$" wine "$exe" </dev/null 2>"$work/stderr" | tr -d '\r')
    [ "$out" = "$expected" ] || fail "the host linked with $lib printed:"$'\n'"$out"$'\n'"instead of:"$'\n'"$expected"
done

# Windows paths as Windows writes them, in the programs' help.
help=$(wine "$sdk/bin/linkmond.exe" --help </dev/null 2>&1 | tr -d '\r')
grep -qF '%ProgramData%\linkmond' <<<"$help" || fail "linkmond.exe --help does not name %ProgramData%\\linkmond"
grep -q '/etc/linkmond\|\\\\' <<<"$help" && fail "linkmond.exe --help shows a Linux path or doubled backslashes:"$'\n'"$help"

status=$(LINKMOND_RUNTIME_DIR="sdk-status-$$" wine "$sdk/bin/linkmondctl.exe" status </dev/null 2>&1 | tr -d '\r')
grep -qF "Local\\linkmond-sdk-status-$$.networkData" <<<"$status" ||
    fail "linkmondctl.exe status does not name its record as Windows writes it:"$'\n'"$status"

[ "$failures" -eq 0 ] || exit 1
echo "the installed SDK tree serves a host"
