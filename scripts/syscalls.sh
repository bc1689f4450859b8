#!/usr/bin/env bash
# System calls per exchange of the relay: runs the bench's small requests
# through build-release/quorbit-mcp under `strace -f -c` twice, with N and
# 2N requests, and prints the difference per exchange by call, so start-up,
# warm-up and the big replies drop out. Each request runs once one at a time
# and once four in flight, so the difference covers 2N exchanges. Called by
# scripts/bench.sh (which builds first); SYSCALL_REQUESTS sets N (500),
# SYSCALL_PROGRAM another build of the program to count.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v strace >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then
    sudo=""
    if [[ "$(id -u)" != 0 ]]; then sudo="sudo"; fi
    $sudo apt-get install -y -qq --no-install-recommends strace >/dev/null
  else
    echo "syscalls: strace is not there; skipped" >&2
    exit 0
  fi
fi

n=${SYSCALL_REQUESTS:-500}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
program=$(realpath "${SYSCALL_PROGRAM:-build-release/quorbit-mcp}")
# One summary file per process: the bench also asks the program its version.
cat >"$work/traced" <<WRAP
#!/bin/sh
exec strace -f -c -o "$work/\$QM_TRACE.\$\$" "$program" "\$@"
WRAP
chmod +x "$work/traced"

for count in "$n" "$((2 * n))"; do
  QM_TRACE=$count build-release/qm_compare --program "$work/traced" --only quorbit-mcp --no-files --runs 1 \
    --requests "$count" >/dev/null 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
done

# The run's summary is the largest of its files.
summary() { ls -S "$work/$1".* | head -n 1; }
echo
echo "### System calls per exchange (quorbit-mcp serve, strace -f -c, $((2 * n)) exchanges)"
echo
awk -v exchanges=$((2 * n)) '
  # strace -c rows: % time, seconds, usecs/call, calls, [errors], syscall
  function row(line,   f, k) {
    k = split(line, f)
    if (k < 5 || f[k] == "total" || f[1] !~ /^[0-9.]+$/) return
    calls[FILENAME, f[k]] = f[4]; names[f[k]] = 1
  }
  FNR == 1 { files[++nf] = FILENAME }
  { row($0) }
  END {
    for (s in names) {
      d = (calls[files[2], s] - calls[files[1], s]) / exchanges
      if (d >= 0.01) { per[s] = d; total += d }
    }
    printf "| call | per exchange |\n|---|---|\n"
    while (1) {
      best = ""; for (s in per) if (best == "" || per[s] > per[best]) best = s
      if (best == "") break
      printf "| %s | %.2f |\n", best, per[best]; delete per[best]
    }
    printf "| all | %.1f |\n", total
  }' "$(summary "$n")" "$(summary "$((2 * n))")"
