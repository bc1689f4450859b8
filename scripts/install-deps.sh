#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing.
# Debian: apt-get. macOS: prints the Homebrew line to run.
set -euo pipefail

debian_packages=(
  g++ cmake ninja-build make pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev libcurl4-openssl-dev libasio-dev
  acl
  clang libclang-rt-14-dev llvm
)

if [[ "$(uname -s)" == "Darwin" ]]; then
  # The system's libcurl (Xcode's SDK) is the one the program links.
  echo "install with: brew install cmake ninja asio googletest google-benchmark simdjson node llvm"
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: not a Debian system; install these yourself: ${debian_packages[*]}" >&2
  exit 1
fi

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The end-to-end tests, the demo and the bundle tool run on Node.js. A node
# and npm that are already there (from any source) stay; Debian's packages
# fill the gap. Debian 12's Node.js is 18, too old for them: then it only
# runs the npm ci that installs the pinned Node.js (scripts/node-env.sh).
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ "$(id -u)" != 0 ]]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
