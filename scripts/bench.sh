#!/usr/bin/env bash
# Runs every benchmark of a Release build; stops at the first one that reports a wrong result.
set -euo pipefail
build=${1:-build-bench}
for bench in "$build"/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
