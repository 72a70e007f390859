#!/usr/bin/env bash
# Runs an example through every case of the shape all examples share and
# compares its exit status, standard output and standard error:
#   check_example.sh NAME KOVA COMMAND...
# NAME is the example's name in its error lines, KOVA the launcher, COMMAND
# how to run the example (a binary, or an interpreter and a script).
set -uo pipefail
name="$1" kova="$2"
shift 2
example=("$@")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# expect LABEL STATUS STDOUT-ERE STDERR-ERE [VAR=VALUE...] -- ARG...
# Both patterns must match the whole stream. The terminal turns each \n the
# program writes into \r\n.
expect() {
  local label="$1" status="$2" out_re="$3" err_re="$4"
  shift 4
  local env=()
  while [[ "$1" != "--" ]]; do env+=("$1"); shift; done
  shift
  env "${env[@]}" timeout 30 "${example[@]}" "$@" </dev/null >"$work/out" 2>"$work/err"
  local got=$? out err
  out="$(cat "$work/out"; printf x)" out="${out%x}"
  err="$(cat "$work/err"; printf x)" err="${err%x}"
  if [[ "$got" != "$status" || ! "$out" =~ ^${out_re}$ || ! "$err" =~ ^${err_re}$ ]]; then
    printf 'FAIL %s: status %s (expected %s)\nstdout: %q\nstderr: %q\n' \
      "$label" "$got" "$status" "$out" "$err"
    failed=1
  else
    echo "ok $label"
  fi
}

cr=$'\r' tab=$'\t' nl=$'\n'
expect "output, terminal and size; the program's status" 3 "out /dev/pts/[0-9]+ 24 80$cr$nl" "" \
  -- --kova "$kova" -- /bin/sh -c 'echo "out $(tty) $(stty size)"; exit 3'
expect "arguments reach the program byte for byte" 0 "\[a\"b\\\\c\]\[t${tab}n\]\[ü \{\}\]" "" \
  -- --kova "$kova" /bin/printf '[%s]' 'a"b\c' "t${tab}n" 'ü {}'
expect "--cwd" 0 "/$cr$nl" "" -- --kova "$kova" --cwd / -- /bin/pwd
expect "a signal N gives 128+N" 143 "" "" -- --kova "$kova" -- /bin/sh -c 'kill -TERM $$'
expect "KOVA_LAUNCHER without --kova" 0 "from-env$cr$nl" "" \
  "KOVA_LAUNCHER=$kova" -- /bin/echo from-env
expect "program not found" 127 "" "$name: [^$nl]+$nl" -- --kova "$kova" -- /nonexistent/program
expect "working directory not found" 1 "" "$name: [^$nl]+$nl" \
  -- --kova "$kova" --cwd /nonexistent -- /bin/true
expect "launcher not found" 1 "" "$name: [^$nl]+$nl" -- --kova /nonexistent/kova -- /bin/true
expect "no program" 2 "" "usage: .*" -- --kova "$kova"
exit "$failed"
