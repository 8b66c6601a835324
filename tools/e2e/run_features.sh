#!/usr/bin/env bash
# The features as CTest runs them (e2e_features): skipped (77) with the reason
# when node is missing; features.mjs itself skips without Xvfb, chromium,
# pulseaudio, bash or the page tests' node modules.
set -euo pipefail
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed (scripts/setup installs it)"
  exit 77
fi
exec node "$(dirname "${BASH_SOURCE[0]}")/features.mjs"
