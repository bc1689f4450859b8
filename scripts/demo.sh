#!/usr/bin/env bash
# A short stdio session with `quorbit-mcp serve`, the way an assistant app
# talks to it: each line sent, then each line the relay answered.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/quorbit-mcp

session=(
  '{"jsonrpc":"2.0","id":1,"method":"ping"}'
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  '[{"jsonrpc":"2.0","id":3,"method":"ping"}]'
  '{"jsonrpc":"2.0","ID":4,"method":"ping"}'
  '{"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}'
)
echo "--- sent to quorbit-mcp serve (key from QUORBIT_API_KEY):"
printf '%s\n' "${session[@]}"
echo "--- standard output:"
printf '%s\n' "${session[@]}" | QUORBIT_API_KEY="${QUORBIT_API_KEY:-demo-key}" "$bin" serve --tier full 2>/tmp/quorbit-mcp-demo.log
status=$?
echo "--- standard error (the diagnostic log):"
cat /tmp/quorbit-mcp-demo.log
echo "--- exit status: $status"
