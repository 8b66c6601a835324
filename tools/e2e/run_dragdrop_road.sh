#!/usr/bin/env bash
# The drag and drop road as CTest runs it (e2e_dragdrop): skipped (77) with the
# reason when node is missing; dragdrop_road.mjs itself fails without Xvfb,
# xdotool or chromium and skips without pulseaudio or the page tests' node modules.
set -euo pipefail
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed (scripts/setup installs it)"
  exit 77
fi
exec node "$(dirname "${BASH_SOURCE[0]}")/dragdrop_road.mjs"
