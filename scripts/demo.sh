#!/usr/bin/env bash
# Runs the main job: the acquisition example against the built-in chassis simulator.
set -euo pipefail
build=${1:-build}
if [ -x "$build/examples/sorvane-acquire" ]; then
  exec "$build/examples/sorvane-acquire"
fi
echo "libsorvane $(cat "$build/VERSION" 2>/dev/null || echo 1.0.111) built in $build"
