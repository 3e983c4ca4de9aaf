# Sourced by netns_wine.sh inside its namespace, with a wineserver running:
# linkmond.exe publishes the up link's address, a second process reads it
# through the DLL's exports, and linkmondctl.exe watch hears
# MSG_ADAPTERS_CHANGED and MSG_STATUS_CHANGED once the address is replaced.
#
#   linkmond_netns_scenario.sh BIN_DIR
# BIN_DIR holds linkmond.exe, linkmondctl.exe, linkmond.dll and
# read_exports.exe.
bin=$1
export LINKMOND_RUNTIME_DIR=netns-scenario
mkdir -p "$work/config"
LINKMOND_CONFIG_DIR=$(winepath -w "$work/config")
export LINKMOND_CONFIG_DIR

fail() {
  echo "FAILED: $*"
  for f in "$work"/*.log; do
    echo "--- $(basename "$f")"
    cat "$f"
  done
  exit 1
}

# Polls CONDITION (a command) every 0.3 s for up to SECONDS.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do
    if "$@"; then return 0; fi
    sleep 0.3
  done
  return 1
}

exports_show() {
  local line
  line=$(wine "$bin/read_exports.exe" 2>>"$work/read_exports.log" | tr -d '\r')
  echo "$line" >>"$work/read_exports.log"
  [[ "$line" == *"localIpv4 $1 "* && "$line" == *"running 1 "* ]]
}

watch_heard() {
  grep -q "networkGroup $1 " "$work/watch.log"
}

wine "$bin/linkmond.exe" >"$work/daemon.log" 2>&1 &

# The first cycle runs at once; allow a loaded machine a few periods.
wait_for 30 exports_show 192.168.77.2 ||
  fail "the exports never showed 192.168.77.2 with the service running"
grep -q "primaryDns $LINKMOND_NETNS_DNS " "$work/read_exports.log" ||
  fail "the primary DNS server is not the namespace's $LINKMOND_NETNS_DNS"

wine "$bin/linkmondctl.exe" watch >"$work/watch.log" 2>&1 &
# A message of our own, once it arrives, shows that watch has joined.
joined() {
  wine "$bin/linkmondctl.exe" post networkGroup 0xB0099 >/dev/null 2>&1 && grep -qi "0xB0099" "$work/watch.log"
}
wait_for 20 joined || fail "linkmondctl watch never joined networkGroup"

ip addr add 192.168.80.2/24 dev "$LINKMOND_NETNS_UP"
ip addr del 192.168.77.2/24 dev "$LINKMOND_NETNS_UP"
ip addr del 192.168.77.3/24 dev "$LINKMOND_NETNS_UP" 2>/dev/null || true   # gone with the primary

wait_for 30 watch_heard MSG_ADAPTERS_CHANGED || fail "watch did not hear MSG_ADAPTERS_CHANGED"
wait_for 30 watch_heard MSG_STATUS_CHANGED || fail "watch did not hear MSG_STATUS_CHANGED"
wait_for 10 exports_show 192.168.80.2 || fail "the exports never showed the new address 192.168.80.2"
echo "linkmond under Wine published 192.168.77.2, then 192.168.80.2; watch heard:"
grep "MSG_" "$work/watch.log"
tail -n 1 "$work/read_exports.log"
