#!/usr/bin/env bash
# scripts/run-ctest against small ctest trees of its own: a test that passes
# only when run again is named as a rerun, and a test that fails twice fails
# the run.
set -euo pipefail

run_ctest=$(cd "$(dirname "$0")/.." && pwd)/run-ctest
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# tree <name> <test name> <shell command>...: a ctest tree of plain commands.
tree() {
  local dir="$work/$1"; shift
  mkdir -p "$dir"
  : >"$dir/CTestTestfile.cmake"
  while [ "$#" -gt 0 ]; do
    printf 'add_test(%s "/bin/sh" "-c" "%s")\n' "$1" "$2" >>"$dir/CTestTestfile.cmake"
    shift 2
  done
  echo "$dir"
}

# All pass: nothing reran.
dir=$(tree good Fine.One "exit 0" Fine.Two "exit 0")
out=$(bash "$run_ctest" "$dir" release "$work/good.txt" 2>&1) || fail "a passing run failed: $out"
grep -qx 'reran (release): none' <<<"$out" || fail "no 'reran (release): none' in: $out"
[ ! -s "$work/good.txt" ] || fail "a passing run listed reruns: $(cat "$work/good.txt")"

# Passes the second time: the run passes and names it.
dir=$(tree flaky Fine.One "exit 0" Flaky.SecondTime "if [ -e $work/flaky/seen ]; then exit 0; fi; touch $work/flaky/seen; exit 1")
out=$(bash "$run_ctest" "$dir" sanitize "$work/flaky.txt" 2>&1) || fail "a rerun that passed failed the run: $out"
grep -qx 'reran (sanitize): Flaky.SecondTime' <<<"$out" || fail "the rerun is not named in: $out"
[ "$(cat "$work/flaky.txt")" = "Flaky.SecondTime [sanitize]" ] || fail "listed: $(cat "$work/flaky.txt")"

# Fails twice: the run fails, and the test is still listed.
dir=$(tree broken Fine.One "exit 0" Broken.Always "exit 1")
if out=$(bash "$run_ctest" "$dir" release "$work/broken.txt" 2>&1); then fail "a test that failed twice passed: $out"; fi
[ "$(cat "$work/broken.txt")" = "Broken.Always [release]" ] || fail "listed: $(cat "$work/broken.txt")"
[ "$(grep -c 'Broken.Always' <<<"$out")" -ge 2 ] || fail "not run twice: $out"

echo "run-ctest: reruns are named, double failures fail"
