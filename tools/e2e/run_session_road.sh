#!/usr/bin/env bash
# The session commands' road as CTest runs it (e2e_session_commands): skipped
# (77) with the reason when node is missing; session_road.mjs itself skips
# without Xvfb, ffmpeg, chromium, pulseaudio or the page tests' node modules.
set -euo pipefail
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed (scripts/setup installs it)"
  exit 77
fi
exec node "$(dirname "${BASH_SOURCE[0]}")/session_road.mjs"
