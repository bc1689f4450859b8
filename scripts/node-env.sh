# shellcheck shell=bash
# Sourced (not run) by every script that runs Node.js or npm: the
# end-to-end tests, the demo, the bench's bridges, the bundle tool and the
# install of the macOS toolchain. Afterwards `node` and `npm` on PATH are
# Node.js 20 or later, whatever the machine has:
#
# - a node of 20 or later that is already on PATH is used as it is;
# - otherwise (no node, or an older one such as Debian 12's 18) the
#   Node.js 22 and npm pinned by version and integrity in
#   tools/node/package-lock.json are installed by npm ci into
#   tools/node/node_modules (ignored by git) and put first on PATH. That
#   install needs some npm to run it: scripts/install-deps.sh brings
#   Debian's when there is none.
#
# It also defines npm_ci_locked, the one way the scripts install a folder's
# Node packages.
#
# The end-to-end packages need 20 (tests/e2e/package.json says so in
# `engines`); keep QM_NODE_MIN and that line in step.

QM_NODE_MIN=20
qm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# npm_ci_locked DIR [npm options...]: npm ci in DIR from its lockfile,
# unless DIR/node_modules was already installed from exactly this lockfile.
npm_ci_locked() {
  local dir=$1
  shift
  local stamp=$dir/node_modules/.installed-from-lock want
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
    return 0
  fi
  echo "node-env: npm ci in ${dir#"$qm_root"/}"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "$@")
  echo "$want" >"$stamp"
}

# The major version of the node on PATH, or 0 when there is none that runs.
qm_node_major() {
  local v
  v=$(node -p 'process.versions.node' 2>/dev/null) || v=0
  echo "${v%%.*}"
}

qm_use_node() {
  local major pinned=$qm_root/tools/node
  major=$(qm_node_major)
  if ((major >= QM_NODE_MIN)); then
    return 0
  fi
  if [[ "$(uname -s)-$(uname -m)" != Linux-x86_64 ]]; then
    echo "node-env: Node.js $QM_NODE_MIN or later is needed (found: $(node --version 2>/dev/null || echo none)); install it" >&2
    return 1
  fi
  if ! command -v npm >/dev/null 2>&1 || ((major == 0)); then
    echo "node-env: installing the pinned Node.js needs a node and npm to run npm ci (scripts/install-deps.sh installs Debian's)" >&2
    return 1
  fi
  echo "node-env: node $(node --version) is older than $QM_NODE_MIN: using the pinned Node.js in tools/node"
  npm_ci_locked "$pinned" --ignore-scripts
  export PATH="$pinned/node_modules/.bin:$PATH"
  hash -r
  major=$(qm_node_major)
  if ((major < QM_NODE_MIN)); then
    echo "node-env: the pinned Node.js in $pinned does not run here" >&2
    return 1
  fi
}

qm_use_node
