#!/usr/bin/env bash
# Cross-builds quorbit-mcp for macOS on Linux: the program alone, for arm64
# and for x86_64, with warnings as errors, then joins both into one
# universal binary, build-macos/quorbit-mcp, and checks that it holds both
# and needs nothing but what macOS itself ships.
#
# The compiler is Zig 0.11 (its clang, with macOS's libc headers and system
# library stubs), installed from the npm registry at the version and
# integrity locked in macos/toolchain/package-lock.json, into
# macos/toolchain/node_modules (ignored by git); it is installed again only
# when the lockfile changes. Zig keeps the libc++ it builds for each target
# in its own cache (~/.cache/zig), so only the first build pays for it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh

# The toolchain, from its lockfile.
source scripts/node-env.sh
npm_ci_locked "$root/macos/toolchain"

# Debian's llvm carries these with the version in their names.
tool() {
  local name=$1 found
  found=$(command -v "$name" || ls /usr/bin/"$name"-[0-9]* 2>/dev/null | sort -V | tail -n 1 || true)
  if [[ -z "$found" ]]; then
    echo "macos: $name not found (Debian package llvm)" >&2
    exit 1
  fi
  echo "$found"
}
lipo=$(tool llvm-lipo)
otool=$(tool llvm-otool)

jobs=$(nproc 2>/dev/null || echo 2)
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # ccache would tell the compiler by the wrapper's time stamp, which a
  # fresh checkout changes; the toolchain's version says it better.
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="env;CCACHE_BASEDIR=$root;CCACHE_COMPILERCHECK=string:zig-0.11.0;CCACHE_COMPILERTYPE=clang;ccache")
fi

slices=()
for arch in aarch64 x86_64; do
  dir=build-macos-$arch
  echo "== macOS $arch ($dir)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/macos/toolchain.cmake" -DQM_MACOS_ARCH=$arch \
    -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target quorbit-mcp
  slices+=("$dir/quorbit-mcp")
done

mkdir -p build-macos
out=build-macos/quorbit-mcp
"$lipo" -create "${slices[@]}" -output "$out"

# Both architectures, and only the system's own libraries.
info=$("$lipo" -info "$out")
echo "macos: $info"
for arch in arm64 x86_64; do
  if ! grep -qw "$arch" <<<"$info"; then
    echo "macos: $out lacks $arch" >&2
    exit 1
  fi
done
allowed='^(/usr/lib/libSystem\.B\.dylib|/usr/lib/libc\+\+\.1\.dylib|/usr/lib/libcurl\.4\.dylib)$'
libs=$("$otool" -L "$out" | sed -n 's/^[[:space:]]\{1,\}\([^ ]*\) (compatibility.*/\1/p' | sort -u)
echo "macos: links $(tr '\n' ' ' <<<"$libs")"
if [[ -z "$libs" ]] || grep -Evq "$allowed" <<<"$libs"; then
  echo "macos: $out needs a library that macOS does not ship:" >&2
  grep -Ev "$allowed" <<<"$libs" >&2 || true
  exit 1
fi
echo "macos: $out is a universal binary for macOS 12 and later"
