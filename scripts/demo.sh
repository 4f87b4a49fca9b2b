#!/usr/bin/env bash
# Runs the main job: the acquisition example against the built-in chassis simulator.
set -euo pipefail
build=${1:-build}
exec "$build/examples/sorvane-acquire"
