#!/usr/bin/env bash
# `make bench`: the relay next to direct HTTP and the Node.js bridges.
# Builds a Release build of the relay and the comparison (build-release),
# installs the pinned bridges from bench/bridges/package-lock.json (npm ci,
# no install scripts; only here, never for the tests) and prints the table.
# Arguments go to qm_compare (e.g. --runs 3, --only quorbit-mcp). Then the
# system calls per exchange (scripts/syscalls.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
source scripts/node-env.sh  # the bridges run on this Node.js

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$jobs" --target quorbit-mcp qm_compare

# The lockfile pins every package; an install made from the same lockfile
# is kept.
bridges=bench/bridges
npm_ci_locked "$PWD/$bridges" --ignore-scripts

build-release/qm_compare --program build-release/quorbit-mcp --bridges "$bridges/node_modules" "$@"
scripts/syscalls.sh
