#!/usr/bin/env bash
# The annotations road as CTest runs it (e2e_annotations): skipped (77) with
# the reason when node is missing; annotations_road.mjs itself skips without
# Xvfb, xcompmgr, ffmpeg, chromium, pulseaudio or the page tests' node modules.
set -euo pipefail
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed (scripts/setup installs it)"
  exit 77
fi
exec node "$(dirname "${BASH_SOURCE[0]}")/annotations_road.mjs"
