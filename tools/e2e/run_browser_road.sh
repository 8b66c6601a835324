#!/usr/bin/env bash
# A browser viewer on the host as CTest runs it (e2e_browser): everything
# inside a network namespace made here, so the host's and the browser's
# sockets see nothing beyond it. Chromium gathers no candidate when lo is the
# only link, so the namespace gets a veth pair of its own (both ends inside,
# no route beyond); the host's own address toward the world stays unknown, as
# on a machine with only loopback. Skipped (77) with the reason where the
# namespace cannot be made or a tool is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() { echo "browser viewer skipped: $1"; exit 77; }
if [ "${KESTRUNE_BROWSER_NAMESPACE:-}" != "inside" ]; then
  command -v node >/dev/null 2>&1 || skip "node is not installed (scripts/setup installs it)"
  [ -x /usr/bin/chromium ] || skip "/usr/bin/chromium is not installed (scripts/setup installs it)"
  [ -x /usr/bin/Xvfb ] || skip "Xvfb is not installed (scripts/setup installs xvfb)"
  [ -d "$here/../browser_tests/node_modules/playwright-core" ] ||
    skip "tools/browser_tests/node_modules is missing (scripts/setup runs npm ci there)"
  for tool in unshare ip; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/setup installs it)"
  done
  flags=-n
  [ "$(id -u)" = 0 ] || flags=-rn
  if ! err="$(unshare $flags true 2>&1)"; then
    skip "network namespaces are not available here ($err)"
  fi
  exec unshare $flags env KESTRUNE_BROWSER_NAMESPACE=inside bash "$0"
fi
ip link set lo up
if ! err="$(ip link add brv0 type veth peer name brv1 2>&1)"; then
  skip "network namespaces are not available here (veth: $err)"
fi
ip addr add 10.98.0.1/24 dev brv0
ip addr add 10.98.0.2/24 dev brv1
ip link set brv0 up
ip link set brv1 up
exec node "$here/browser_road.mjs"
