#!/usr/bin/env bash
# ./run-tests and the npm registry: unreachable, it stops at once with one
# line naming the registry and the way out; --no-node goes on without asking
# it. Run from a copy of the script and deps/ in a folder with no presets, so
# that a run that goes on stops at its first cmake.
#   check_run_tests.sh SOURCE_DIR
set -uo pipefail
copy="$(mktemp -d)"
trap 'rm -rf "$copy"' EXIT
cp "$1/run-tests" "$copy/" && cp -R "$1/deps" "$copy/" || exit 1
export npm_config_registry=http://127.0.0.1:9/
fail=0
# check NAME EXPECTED-STATUS EXPECTED-STDERR ARG...
check() {
  local name="$1" want_status="$2" want_err="$3" err status
  shift 3
  err="$(timeout 120 "$copy/run-tests" "$@" 2>&1 >/dev/null)"
  status=$?
  if [[ "$status" != "$want_status" || "$err" != "$want_err" ]]; then
    printf '%s: ended with %s, wrote:\n%s\nexpected %s:\n%s\n' "$name" "$status" "$err" \
      "$want_status" "$want_err"
    fail=1
  fi
}
check unreachable 1 "run-tests: the npm registry (http://127.0.0.1:9/) cannot be reached; the Node.js tests need it, ./run-tests --no-node leaves them out"
check no-node 1 "CMake Error: Could not read presets from $copy: File not found" --no-node
check unknown-option 2 "usage: ./run-tests [--no-node]" --no-nodes
exit "$fail"
