#!/usr/bin/env bash
# The pages' unit tests (Vitest under happy-dom) and their type check
# (svelte-check), as CTest runs them: exit 77 only without node.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed"
  exit 77
fi
cd "$here"
if [ ! -x node_modules/.bin/vitest ]; then
  echo "ui/node_modules is missing: scripts/setup or a build installs it" >&2
  exit 1
fi
status=0
node node_modules/vitest/vitest.mjs run || status=1
node node_modules/@sveltejs/kit/svelte-kit.js sync
node node_modules/svelte-check/bin/svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output human || status=1
exit "$status"
