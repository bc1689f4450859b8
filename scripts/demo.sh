#!/usr/bin/env bash
# The program's main job, tried by hand: the bundled test app stands in for
# the desktop app, announces its port in the endpoint file of a private
# home folder, and an assistant-like session talks to it through
# `quorbit-mcp serve`. Prints what was sent, what came back, and the log.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/quorbit-mcp
app=build/quorbit-test-app

home=$(mktemp -d)
chmod 0700 "$home"
mkdir -m 0700 -p "$home/.quorbit/ai-connect"
key="demo-key-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
log=$(mktemp)
app_out=$(mktemp)
cleanup() {
  [[ -n "${app_pid:-}" ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  rm -rf "$home" "$log" "$app_out"
}
trap cleanup EXIT

"$app" --key "$key" --endpoint-file "$home/.quorbit/ai-connect/endpoint.json" >"$app_out" 2>&1 &
app_pid=$!
for _ in $(seq 50); do
  grep -q listening "$app_out" && break
  sleep 0.1
done
cat "$app_out"

session=(
  '{"jsonrpc":"2.0","id":1,"method":"ping"}'
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  '{"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}'
  '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  '{"jsonrpc":"2.0","id":4,"method":"tools/list"}'
  '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello through the relay"}}}'
  '[{"jsonrpc":"2.0","id":6,"method":"ping"}]'
  '{"jsonrpc":"2.0","ID":7,"method":"ping"}'
)
echo "--- sent to quorbit-mcp serve --tier small (the key in QUORBIT_API_KEY):"
printf '%s\n' "${session[@]}"
echo "--- its standard output:"
status=0
# An assistant waits for each answer it needs; a short pause stands in for that.
for line in "${session[@]}"; do
  printf '%s\n' "$line"
  sleep 0.2
done | HOME="$home" QUORBIT_API_KEY="$key" "$bin" serve --tier small 2>"$log" || status=$?
echo "--- its standard error (the diagnostic log):"
cat "$log"
echo "--- exit status: $status"
