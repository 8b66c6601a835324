#!/usr/bin/env bash
# The session page tests (session/*.test.mjs), as CTest runs them
# (Browser.Session): exit 77 (skipped) with the reason when the browser, node
# or the node modules are missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ ! -x /usr/bin/chromium ]; then
  echo "skipped: /usr/bin/chromium is not installed (scripts/setup installs Debian's chromium)"
  exit 77
fi
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed (scripts/setup installs it)"
  exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "skipped: tools/browser_tests/node_modules is missing (scripts/setup runs npm ci there)"
  exit 77
fi
cd "$here"
# Every test sets its own bound; this one bounds each file's run as a whole.
exec node --test --test-concurrency=1 --test-timeout=540000 session/
