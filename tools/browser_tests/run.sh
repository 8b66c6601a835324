#!/usr/bin/env bash
# The page tests, as CTest runs them: exit 77 (skipped) with the reason when
# the browser or the node modules are missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ ! -x /usr/bin/chromium ]; then
  echo "skipped: /usr/bin/chromium is not installed (scripts/setup installs Debian's chromium)"
  exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "skipped: tools/browser_tests/node_modules is missing (scripts/setup runs npm ci there)"
  exit 77
fi
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed"
  exit 77
fi
cd "$here"
# Each file is bounded: 180 s, as a file that starts two served instances
# (the tunnels forward) needs more than a minute on a loaded machine.
exec node --test --test-concurrency=1 --test-timeout=180000 tests/
