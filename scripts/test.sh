#!/usr/bin/env bash
# Builds and runs every test: a plain build with its unit tests and the
# end-to-end suite (tests/e2e, on Node.js and the MCP SDK, with a Linux
# bundle of the build loaded as an assistant app loads one), the universal
# macOS binary (compiled and linked with warnings as errors, not run) and
# its bundle (build-macos/quorbit-mcp.mcpb, validated), each fuzz target
# over its corpus and for a few seconds more (FUZZ_TEST_SECONDS, default 5),
# then the unit tests again under AddressSanitizer+UndefinedBehaviorSanitizer
# and under ThreadSanitizer. Any sanitizer report or fuzz finding fails the
# run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
source scripts/node-env.sh

jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# Temporary files folders the program makes under /tmp and never removes;
# the tests give the program a TMPDIR of their own, so a run adds none.
temp_folders() { find /tmp -maxdepth 1 -name 'quorbit-mcp-files-*' 2>/dev/null | sort; }

run_suite() {
  local dir=$1; shift
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local before after
  before=$(temp_folders)
  # A build that found no tests is a failure, not a pass.
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300)
  after=$(temp_folders)
  local left
  left=$(comm -13 <(echo "$before") <(echo "$after"))
  if [[ -n "$left" ]]; then
    echo "tests left temporary files folders in /tmp:" >&2
    echo "$left" >&2
    exit 1
  fi
}

run_suite build

echo "== end-to-end (tests/e2e)"
scripts/npm-deps.sh
scripts/bundle.sh --linux
e2e_log=$(mktemp)
(cd tests/e2e && node --test) 2>&1 | tee "$e2e_log"
# node --test passes when it finds no test files at all: count what ran.
# (TAP prints "# tests N", the default terminal reporter "ℹ tests N".)
e2e_tests=$(sed -n 's/^\(# \|ℹ \)tests \([0-9][0-9]*\)$/\2/p' "$e2e_log" | tail -n 1)
rm -f "$e2e_log"
if [[ -z "$e2e_tests" || "$e2e_tests" -eq 0 ]]; then
  echo "end-to-end: no tests ran" >&2
  exit 1
fi

scripts/bundle.sh

# New inputs from this short run are thrown away.
fuzz_scratch=$(mktemp -d)
trap 'rm -rf "$fuzz_scratch"' EXIT
FUZZ_SECONDS=${FUZZ_TEST_SECONDS:-5} FUZZ_SCRATCH=$fuzz_scratch scripts/fuzz.sh

run_suite build-asan -DQM_SANITIZE=address -DQM_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
run_suite build-tsan -DQM_SANITIZE=thread -DQM_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "all test suites passed"
