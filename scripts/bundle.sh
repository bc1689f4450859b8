#!/usr/bin/env bash
# Packs the program into an MCP Bundle: a .mcpb file (a zip holding
# manifest.json and the binary) that an assistant app installs in one
# click, asking the user for the settings the manifest declares.
#
#   scripts/bundle.sh          build-macos/quorbit-mcp.mcpb around the universal
#                              macOS binary, which scripts/macos.sh builds first
#   scripts/bundle.sh --linux  build/quorbit-mcp-linux.mcpb around build/quorbit-mcp,
#                              for the end-to-end test that loads a bundle as a
#                              host does (tests/e2e/bundle.test.mjs)
#
# The manifest is packaging/manifest.json with the version of the build the
# binary comes from (QM_VERSION in its CMake cache, without the "v") and the
# binary's platform (packaging/manifest.mjs). The Linux bundle differs from
# the macOS one only there: it holds a Linux binary, so its manifest says
# ["linux"], as a host checks a bundle's platforms before it installs it.
#
# The tool is @anthropic-ai/mcpb, pinned by version and integrity in
# packaging/package-lock.json and installed by npm ci into
# packaging/node_modules (ignored by git). It validates the manifest, packs
# the folder (keeping the binary's mode), and describes the result; then the
# bundle is unpacked again with the tool's own unpack, as a host does, and
# must hold the same manifest and the same binary, still executable.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=macos
case "${1:-}" in
  "") ;;
  --linux) mode=linux ;;
  *)
    echo "usage: scripts/bundle.sh [--linux]" >&2
    exit 2
    ;;
esac

# QM_VERSION of a build folder: what its binary's version command reports.
build_version() {
  local v
  v=$(sed -n 's/^QM_VERSION:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true)
  if [[ -z "$v" ]]; then
    echo "bundle: no QM_VERSION in $1/CMakeCache.txt" >&2
    exit 1
  fi
  echo "$v"
}

jobs=$(nproc 2>/dev/null || echo 2)
if [[ $mode == macos ]]; then
  scripts/macos.sh
  binary=build-macos/quorbit-mcp
  out=build-macos/quorbit-mcp.mcpb
  platform=darwin
  version=$(build_version build-macos-aarch64)
  if [[ "$(build_version build-macos-x86_64)" != "$version" ]]; then
    echo "bundle: the two macOS slices were built with different versions" >&2
    exit 1
  fi
else
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j "$jobs" --target quorbit-mcp
  binary=build/quorbit-mcp
  out=build/quorbit-mcp-linux.mcpb
  platform=linux
  version=$(build_version build)
fi

source scripts/node-env.sh
npm_ci_locked "$root/packaging" --ignore-scripts
mcpb=$root/packaging/node_modules/.bin/mcpb

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
stage=$scratch/stage
mkdir -p "$stage/server"
install -m 0755 "$binary" "$stage/server/quorbit-mcp"
node packaging/manifest.mjs "$version" "$platform" >"$stage/manifest.json"

echo "== bundle: mcpb validate"
"$mcpb" validate "$stage/manifest.json"
echo "== bundle: mcpb pack"
rm -f "$out"
# From inside the folder: the tool lists the contents relative to the
# working folder.
(cd "$stage" && "$mcpb" pack . "$root/$out")
echo "== bundle: mcpb info"
"$mcpb" info "$out"

# What a host unpacks must be what was staged.
unpacked=$scratch/unpacked
"$mcpb" unpack "$out" "$unpacked" >/dev/null
for f in manifest.json server/quorbit-mcp; do
  if ! cmp -s "$stage/$f" "$unpacked/$f"; then
    echo "bundle: $f in $out differs from what was packed" >&2
    exit 1
  fi
done
if [[ ! -x "$unpacked/server/quorbit-mcp" ]]; then
  echo "bundle: server/quorbit-mcp lost its executable bit in $out" >&2
  exit 1
fi
echo "bundle: $out (version $(node -p 'require(process.argv[1]).version' "$stage/manifest.json"), $platform)"
