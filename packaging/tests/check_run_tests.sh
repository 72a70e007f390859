#!/usr/bin/env bash
# ./run-tests and the npm registry: when npm fails, it stops at once with one
# line saying what npm said (a refused connection, a certificate npm does not
# trust) and the way out; --no-node goes on without asking it, and installs
# no package of the Node.js parts. Run from a copy of the script and deps/
# in a folder with no presets, so that a run that goes on stops at its first
# cmake, with deps/install-missing replaced by one that notes the lists it
# is given.
#   check_run_tests.sh SOURCE_DIR
set -uo pipefail
copy="$(mktemp -d)"
server=""
trap '[[ -z "$server" ]] || kill "$server"; rm -rf "$copy"' EXIT
cp "$1/run-tests" "$copy/" && cp -R "$1/deps" "$copy/" || exit 1
cat >"$copy/deps/install-missing" <<'EOF'
#!/bin/sh
echo "$*" >>"$(dirname "$0")/asked"
EOF
fail=0
# check NAME REGISTRY EXPECTED-STATUS EXPECTED-LISTS EXPECTED-STDERR ARG...
check() {
  local name="$1" registry="$2" want_status="$3" want_lists="$4" want_err="$5" err status lists
  shift 5
  rm -f "$copy/deps/asked"
  err="$(npm_config_registry="$registry" timeout 120 "$copy/run-tests" "$@" 2>&1 >/dev/null)"
  status=$?
  lists="$(cat "$copy/deps/asked" 2>/dev/null)"
  if [[ "$status" != "$want_status" || "$err" != "$want_err" || "$lists" != "$want_lists" ]]; then
    printf '%s: ended with %s, installed the lists "%s", wrote:\n%s\nexpected %s, "%s":\n%s\n' "$name" \
      "$status" "$lists" "$err" "$want_status" "$want_lists" "$want_err"
    fail=1
  fi
}
way_out="the Node.js tests need it, ./run-tests --no-node leaves them out"
closed=http://127.0.0.1:9/
check unreachable "$closed" 1 "run test node" "run-tests: npm could not use the registry ($closed): request to ${closed}-/ping failed, reason: connect ECONNREFUSED 127.0.0.1:9 (ECONNREFUSED); $way_out"
check no-node "$closed" 1 "run test" "CMake Error: Could not read presets from $copy: File not found" --no-node
# The lists --no-node installs hold no package of the Node.js parts.
node_packages="$(for list in run test; do sed -n 's/^\(nodejs\|npm\|chromium\)\b.*/\1/p' "$copy/deps/$list.txt"; done)"
[[ -z "$node_packages" ]] || { echo "--no-node installs" $node_packages; fail=1; }
check unknown-option "$closed" 2 "" "usage: ./run-tests [--no-node]" --no-nodes

# A registry on loopback whose certificate is its own, which npm does not trust.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout "$copy/key.pem" \
  -out "$copy/cert.pem" >/dev/null 2>&1 || { echo "openssl could not make a certificate"; exit 1; }
timeout 100 python3 -c '
import http.server, ssl, sys
server = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_port, flush=True)
server.serve_forever()' "$copy/cert.pem" "$copy/key.pem" >"$copy/port" 2>/dev/null &
server=$!
for _ in $(seq 100); do [[ -s "$copy/port" ]] && break; sleep 0.1; done
untrusted="https://127.0.0.1:$(cat "$copy/port")/"
check untrusted-certificate "$untrusted" 1 "run test node" "run-tests: npm could not use the registry ($untrusted): request to ${untrusted}-/ping failed, reason: self-signed certificate (DEPTH_ZERO_SELF_SIGNED_CERT); $way_out"
exit "$fail"
