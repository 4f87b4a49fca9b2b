#!/usr/bin/env bash
# Runs every benchmark of a Release build; stops at the first one that reports a wrong result.
# Ends with the figures that have a target, each beside it (the benchmarks' "TARGET" lines).
#   scripts/bench.sh [BUILD_DIR] [--mne]   --mne: also MNE-Python's figures where a benchmark has them, as
#                                          shipped and tuned (bench/mne_option.h); targets use the tuned ones
set -euo pipefail
build=${1:-build-bench}
shift || true
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for bench in "$build"/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  case $(basename "$bench") in
    bench_fiff | bench_fiff_reader | bench_recorder) "$bench" "$@" | tee -a "$log" ;;
    *) "$bench" | tee -a "$log" ;;
  esac
done
echo
echo "== targets ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores)"
grep '^TARGET ' "$log" | sed 's/^TARGET /  /' || echo "  none measured"
