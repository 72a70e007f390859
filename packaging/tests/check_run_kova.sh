#!/usr/bin/env bash
# ./run-kova builds build-run/ in the source tree (nothing is missing after
# the test command's install) and runs the program through kova-attach, whose
# exit status is the program's; only the program writes to standard output.
# Standard input is not a terminal here, so kova-attach relays it as typed
# input.
#   check_run_kova.sh SOURCE_DIR
set -uo pipefail
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
out="$(echo typed | timeout 500 "$1/run-kova" -- /bin/sh -c 'read line; echo "got $line in $(pwd) on $(tty)"; exit 7' 2>build.log)"
status=$?
# The terminal echoes the typed line. The program starts in the caller's
# directory, not in the source tree.
if [[ "$status" != 7 || ! "$out" =~ ^typed$'\r\n'got\ typed\ in\ $PWD\ on\ /dev/pts/[0-9]+$'\r'$ ]]; then
  cat build.log
  printf 'run-kova ended with %s; its output:\n%s\n' "$status" "$out"
  exit 1
fi
