#!/usr/bin/env bash
# Installs the Node packages of the end-to-end tests and the demo from
# their lockfile (npm ci), unless node_modules was already installed from
# exactly this lockfile.
set -euo pipefail
cd "$(dirname "$0")/../tests/e2e"

stamp=node_modules/.installed-from-lock
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi
echo "npm-deps: npm ci in tests/e2e"
npm ci --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"
