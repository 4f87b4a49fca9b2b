#!/usr/bin/env bash
# The layout of every tracked C++ file, as .clang-format says.
#   scripts/format.sh          rewrites the files
#   scripts/format.sh --check  changes nothing; exits non-zero and names the files that differ
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
    clang-format --dry-run --Werror "${files[@]}"
else
    clang-format -i "${files[@]}"
fi
