#!/usr/bin/env bash
# Installs the Node packages of the end-to-end tests and the demo from
# their lockfile (npm ci), unless node_modules was already installed from
# exactly this lockfile, on the Node.js that scripts/node-env.sh picks.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
npm_ci_locked "$PWD/tests/e2e"
