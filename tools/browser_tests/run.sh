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
# "run.sh K N" runs the K-th of N shares of the files (every N-th file by
# name, from the K-th), so CTest can run the shares side by side.
files=(tests/*.test.mjs)
if [ "$#" -eq 2 ]; then
  share=()
  for i in "${!files[@]}"; do
    if [ $((i % $2)) -eq $(($1 - 1)) ]; then share+=("${files[$i]}"); fi
  done
  files=("${share[@]}")
fi
# Every test sets its own bound; this one also bounds each file's run as a
# whole, which on a two-core machine is well over a minute for the larger files.
exec node --test --test-concurrency=1 --test-timeout=600000 "${files[@]}"
