#!/usr/bin/env bash
# `make bench`: the relay next to direct HTTP and the Node.js bridges.
# Builds a Release build of the relay and the comparison (build-release),
# installs the pinned bridges from bench/bridges/package-lock.json (npm ci,
# no install scripts; only here, never for the tests) and prints the table.
# Arguments go to qm_compare (e.g. --runs 3, --only quorbit-mcp).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  sudo=""
  if [[ "$(id -u)" != 0 ]]; then sudo="sudo"; fi
  echo "bench: installing nodejs npm"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$jobs" --target quorbit-mcp qm_compare

# The lockfile pins every package; an install made from the same lockfile
# is kept.
bridges=bench/bridges
stamp=$bridges/node_modules/.installed-from-lock
if ! cmp -s "$bridges/package-lock.json" "$stamp" 2>/dev/null; then
  (cd "$bridges" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  cp "$bridges/package-lock.json" "$stamp"
fi

exec build-release/qm_compare --program build-release/quorbit-mcp --bridges "$bridges/node_modules" "$@"
