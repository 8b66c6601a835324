#!/usr/bin/env bash
# The road as CTest runs it (e2e_road): skipped (77) with the reason when node
# is missing; road.mjs itself skips without Xvfb, ffmpeg, chromium, pulseaudio
# or the page tests' node modules.
set -euo pipefail
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed (scripts/setup installs it)"
  exit 77
fi
# The screenshots of both pages and displays stay in the build tree, for a look.
export KESTRUNE_ROAD_SNAP="${KESTRUNE_ROAD_SNAP:-$PWD/road-shots}"
exec node "$(dirname "${BASH_SOURCE[0]}")/road.mjs" test
