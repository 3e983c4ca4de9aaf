#!/usr/bin/env bash
# linkmond.exe under Wine stops the service cleanly on Ctrl-C: Wine turns
# SIGINT into the console's CTRL_C_EVENT. Usage: linkmond_stops_on_ctrl_c.sh BINDIR
set -uo pipefail
bindir=$1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
export LINKMOND_RUNTIME_DIR="ctrl-c-test-$$"

wine "$bindir/linkmond.exe" >"$log" 2>&1 </dev/null &
pid=$!
for _ in $(seq 1 100); do
  grep -q "service Linkmond started" "$log" && break
  sleep 0.1
done
if ! grep -q "service Linkmond started" "$log"; then
  echo "FAILED: linkmond.exe did not start"; cat "$log"; kill -9 "$pid" 2>/dev/null; exit 1
fi
kill -INT "$pid"
status=0
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "FAILED: linkmond.exe still runs 10 s after Ctrl-C"; kill -9 "$pid"; cat "$log"; exit 1
fi
wait "$pid" || status=$?
cat "$log"
grep -q "Ctrl-C: stopping the service" "$log" || { echo "FAILED: no stop line"; exit 1; }
grep -q "service stopped" "$log" || { echo "FAILED: the service was not stopped"; exit 1; }
[ "$status" -eq 0 ] || { echo "FAILED: exit status $status"; exit 1; }
echo "stopped cleanly"
