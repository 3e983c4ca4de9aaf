#!/usr/bin/env bash
# linkmond.exe under Wine stops the service cleanly on Ctrl-C: Wine turns
# SIGINT into the console's CTRL_C_EVENT. Its field keeper, a child process
# that Ctrl-C does not reach, is ended by the daemon: its claim on the record
# is free afterwards. Usage: linkmond_stops_on_ctrl_c.sh BINDIR
set -uo pipefail
bindir=$1
log=$(mktemp)
alone=$(mktemp)
trap 'rm -f "$log" "$alone"' EXIT
export LINKMOND_RUNTIME_DIR="ctrl-c-test-$$"

wine "$bindir/linkmond.exe" >"$log" 2>&1 </dev/null &
pid=$!
for _ in $(seq 1 100); do
  grep -q "keeper started (process" "$log" && break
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
grep -q "keeper started (process" "$log" || { echo "FAILED: the daemon started no keeper"; exit 1; }

# A keeper alone now has the record: the daemon's keeper let go of it. It
# runs as linkmond.exe --keeper-only does, in the daemon's place, and Ctrl-C
# to the daemon stops it too.
wine "$bindir/linkmond.exe" --keeper-only >"$alone" 2>&1 </dev/null &
kpid=$!
for _ in $(seq 1 100); do
  grep -q "keeper started alone\|linkmond-keeper:" "$alone" && break
  sleep 0.1
done
kill -INT "$kpid" 2>/dev/null
for _ in $(seq 1 100); do
  kill -0 "$kpid" 2>/dev/null || break
  sleep 0.1
done
kill -9 "$kpid" 2>/dev/null
kstatus=0
wait "$kpid" || kstatus=$?
cat "$alone"
grep -q "keeper started alone" "$alone" || { echo "FAILED: the daemon's keeper outlived it"; exit 1; }
grep -q "stopping the keeper" "$alone" || { echo "FAILED: the keeper alone did not stop on Ctrl-C"; exit 1; }
[ "$kstatus" -eq 0 ] || { echo "FAILED: the keeper alone exited with $kstatus"; exit 1; }
echo "stopped cleanly, its keeper too"
