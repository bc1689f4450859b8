#!/usr/bin/env bash
# The program's main job, tried by hand: a stand-in Quorbit app built on the
# MCP SDK announces its port in the endpoint file of a private home folder,
# and an assistant-like session (the SDK's client) talks to it through
# `quorbit-mcp serve`: initialize, list tools, call a tool, download a file
# and upload it back. Prints what the assistant sent and received, and the
# log. Expects build/quorbit-mcp (make demo builds it). KEEP=1 keeps the
# temporary home folder with the downloaded file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
scripts/npm-deps.sh
exec node tests/e2e/demo.mjs
