#!/usr/bin/env bash
# Runs a Windows program, or a scenario of several, under Wine inside a
# network namespace of its own.
#
#   netns_wine.sh PROGRAM.exe [ARGS...]     runs wine PROGRAM.exe ARGS
#   netns_wine.sh SCENARIO.sh [ARGS...]     sources SCENARIO.sh with ARGS
#
# Wine lists the adapters of the namespace its wineserver runs in, and only
# the links that were there when that server started. So this script makes a
# namespace (and a mount namespace, for its own resolv.conf), lays out the
# links below, then starts a private wineserver there on a copy of a ready
# prefix, runs the program or scenario, and stops the server again. Nothing
# outside the two namespaces is changed; they end with the script.
#
# Layout, also passed to the scenario and its programs as LINKMOND_NETNS_*:
#   lo                 up
#   $UP  / $UP_PEER    veth pair, up; $UP has 02:4c:4d:00:00:01 and the
#                      addresses 192.168.77.2/24 and 192.168.77.3/24
#   $VBOX / peer       veth pair, up; $VBOX has 08:00:27:aa:bb:cc (a
#                      VirtualBox address) and 192.168.79.2/24
#   $DOWN / peer       veth pair, down; $DOWN has 192.168.78.2/24
#   resolv.conf        one name server, $DNS
#
# Exits with the program's or scenario's status, or 77 (a skip for ctest)
# when it cannot make the namespaces (not root). The prefix copied is
# LINKMOND_WINE_TEMPLATE (a ready prefix no server uses), else WINEPREFIX;
# when neither is a ready prefix a fresh one is made (slower).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM.exe|SCENARIO.sh [ARGS...]" >&2
  exit 2
fi

if [ "${LINKMOND_NETNS_INSIDE:-}" != 1 ]; then
  if ! unshare --net --mount true 2>/dev/null; then
    echo "skipped: cannot make a network namespace here (needs root)"
    exit 77
  fi
  if [ ! -e /etc/resolv.conf ]; then
    echo "skipped: no /etc/resolv.conf to cover with the namespace's own"
    exit 77
  fi
  export LINKMOND_NETNS_INSIDE=1
  exec unshare --net --mount --propagation private bash "$0" "$@"
fi

what=$1
shift

template=
for candidate in "${LINKMOND_WINE_TEMPLATE:-}" "${WINEPREFIX:-}"; do
  if [ -n "$candidate" ] && [ -f "$candidate/system.reg" ]; then
    template=$candidate
    break
  fi
done
work=$(mktemp -d /tmp/linkmond-wine-netns.XXXXXX)
export WINEPREFIX="$work/prefix"

server_started=0
cleanup() {
  if [ "$server_started" = 1 ]; then
    timeout 20 wineserver -k >/dev/null 2>&1 || true
    timeout 20 wineserver -w >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export LINKMOND_NETNS_UP=lmw0 LINKMOND_NETNS_UP_PEER=lmw1 LINKMOND_NETNS_VBOX=lmv0 LINKMOND_NETNS_DOWN=lmd0
export LINKMOND_NETNS_DNS=10.77.0.53

ip link set lo up
ip link add "$LINKMOND_NETNS_UP" type veth peer name "$LINKMOND_NETNS_UP_PEER"
ip link set "$LINKMOND_NETNS_UP" address 02:4c:4d:00:00:01
ip addr add 192.168.77.2/24 dev "$LINKMOND_NETNS_UP"
ip addr add 192.168.77.3/24 dev "$LINKMOND_NETNS_UP"
ip link set "$LINKMOND_NETNS_UP" up
ip link set "$LINKMOND_NETNS_UP_PEER" up
ip link add "$LINKMOND_NETNS_VBOX" type veth peer name lmv1
ip link set "$LINKMOND_NETNS_VBOX" address 08:00:27:aa:bb:cc
ip addr add 192.168.79.2/24 dev "$LINKMOND_NETNS_VBOX"
ip link set "$LINKMOND_NETNS_VBOX" up
ip link set lmv1 up
ip link add "$LINKMOND_NETNS_DOWN" type veth peer name lmd1
ip addr add 192.168.78.2/24 dev "$LINKMOND_NETNS_DOWN"
LINKMOND_NETNS_UP_INDEX=$(ip -o link show dev "$LINKMOND_NETNS_UP" | cut -d: -f1)
export LINKMOND_NETNS_UP_INDEX

# The mount namespace is private: this covers the host's file for this
# script's processes only.
echo "nameserver $LINKMOND_NETNS_DNS" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

if [ -n "$template" ]; then
  cp -a "$template" "$WINEPREFIX"
  rm -f "$WINEPREFIX"/.update-timestamp.lock
else
  WINEARCH=win32 wineboot -i >/dev/null 2>&1
  wineserver -w
fi

wineserver -p
server_started=1
# Wine's own services would otherwise inherit the first program's output.
wine cmd /c exit </dev/null >/dev/null 2>&1

case "$what" in
  *.sh)
    # shellcheck source=/dev/null
    source "$what" "$@"
    ;;
  *)
    wine "$what" "$@"
    ;;
esac
