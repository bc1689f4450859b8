#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cc) with clang under
# AddressSanitizer+UndefinedBehaviorSanitizer and runs each in turn for a
# set time, starting from its corpus in fuzz/corpus/<name>/ (and its
# dictionary fuzz/<name>.dict when there is one). New inputs go to a scratch
# folder, never into the repository unless FUZZ_MERGE asks for it. Prints
# the executions per target and fails when any target reports a finding
# (crash, sanitizer report, leak, time-out or memory limit); its reproducer
# is kept in build-fuzz/findings/.
#
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_SCRATCH  folder for new inputs, one subfolder per target
#                 (default build-fuzz/corpus, kept between runs)
#   FUZZ_TARGETS  the targets to run, by name without _fuzz (default all)
#   FUZZ_MERGE    1: after a clean run, replace fuzz/corpus/<name>/ by the
#                 smallest set of its inputs and the new ones that keeps
#                 their coverage (libFuzzer's -merge=1), to be committed
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

seconds=${FUZZ_SECONDS:-60}
build=build-fuzz
scratch=${FUZZ_SCRATCH:-$build/corpus}
findings=$build/findings
jobs=$(nproc 2>/dev/null || echo 2)

cc=clang cxx=clang++
if [[ "$(uname -s)" == "Darwin" ]]; then
  # Apple's clang has no libFuzzer; Homebrew's llvm does.
  llvm=$(brew --prefix llvm)
  cc=$llvm/bin/clang cxx=$llvm/bin/clang++
fi

echo "== fuzz targets (clang, ASan+UBSan)"
CC=$cc CXX=$cxx cmake -S fuzz -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$jobs"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

names=()
if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -r -a names <<<"$FUZZ_TARGETS"
else
  for src in fuzz/*_fuzz.cc; do names+=("$(basename "$src" _fuzz.cc)"); done
fi

mkdir -p "$findings"
failed=()
for name in "${names[@]}"; do
  bin=$build/${name}_fuzz
  corpus=fuzz/corpus/$name
  if [[ ! -x "$bin" || ! -d "$corpus" ]]; then
    echo "fuzz: no target or no corpus for $name" >&2
    failed+=("$name")
    continue
  fi
  mkdir -p "$scratch/$name"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=25 -rss_limit_mb=2048
        -artifact_prefix="$findings/$name-")
  if [[ -f fuzz/$name.dict ]]; then args+=(-dict="fuzz/$name.dict"); fi
  log=$build/$name.log
  # Temporary files a target makes stay in the build folder, even when a
  # crash keeps it from removing them.
  tmp=$build/tmp/$name
  rm -rf "$tmp" && mkdir -p "$tmp"
  status=0
  # The first folder receives the new inputs; the corpus is only read.
  TMPDIR=$PWD/$tmp "$bin" "${args[@]}" "$scratch/$name" "$corpus" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  if [[ -z "$execs" ]]; then
    execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  fi
  printf 'fuzz: %-16s %12s executions in %ss\n' "$name" "${execs:-?}" "$seconds"
  if ((status != 0)); then
    echo "fuzz: $name found a problem (exit $status); last lines of $log:" >&2
    tail -n 60 "$log" >&2
    failed+=("$name")
  elif [[ "${FUZZ_MERGE:-}" == 1 ]]; then
    # Inputs are named by their content's hash, so the same input keeps its
    # name from one merge to the next.
    merged=$build/merged/$name
    rm -rf "$merged" && mkdir -p "$merged"
    TMPDIR=$PWD/$tmp "$bin" -merge=1 -timeout=25 -rss_limit_mb=2048 "$merged" "$corpus" "$scratch/$name" \
      >"$build/$name.merge.log" 2>&1
    rm -rf "$corpus" && mkdir -p "$corpus" && cp "$merged"/* "$corpus"/
    printf 'fuzz: %-16s corpus merged: %s inputs, %s\n' "$name" "$(ls "$corpus" | wc -l)" \
      "$(du -sh "$corpus" | cut -f1)"
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#names[@]} targets ran clean"
