#!/usr/bin/env bash
# The wake road as CTest runs it (e2e_wake). Magic packets are broadcasts, so
# the whole road runs inside a network namespace made here, with a veth pair
# (wk0 192.168.77.1/24 carrying the default route, wk1 watched): nothing it
# sends can leave the machine. Skipped (77) with the reason where the
# namespace cannot be made or a tool is missing; wake_road.mjs skips without
# Xvfb, chromium, pulseaudio or the page tests' node modules.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() { echo "skipped: $1"; exit 77; }
if [ "${KESTRUNE_WAKE_NAMESPACE:-}" != "inside" ]; then
  for tool in node python3 unshare ip; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/setup installs it)"
  done
  flags=-n
  [ "$(id -u)" = 0 ] || flags=-rn
  if ! err="$(unshare $flags true 2>&1)"; then
    skip "user namespaces are not available here: wake-on-LAN is not tested outside loopback ($err)"
  fi
  exec unshare $flags env KESTRUNE_WAKE_NAMESPACE=inside bash "$0"
fi
ip link set lo up
if ! err="$(ip link add wk0 type veth peer name wk1 2>&1)"; then
  skip "user namespaces are not available here: wake-on-LAN is not tested outside loopback (veth: $err)"
fi
ip addr add 192.168.77.1/24 dev wk0
ip link set wk0 up
ip link set wk1 up
ip route add default dev wk0
exec node "$here/wake_road.mjs"
