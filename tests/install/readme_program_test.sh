#!/usr/bin/env bash
# The README's complete small program, taken from the README text itself (the code block after
# the marker line), built against the installed package and run against the installed simulator
# by install_test.sh, which also checks its recording with MNE-Python: the README cannot show a
# program that no longer builds or works.
#   readme_program_test.sh <build dir> <README.md> <address index> [flags]
set -euo pipefail
build_dir=$1
readme=$2
address_index=$3
flags=${4:-}
seconds=3  # the program's default recording length

program=$(mktemp -d /tmp/sorvane-readme-XXXXXX)
trap 'rm -rf "$program"' EXIT
marker='<!-- tests/install/readme_program_test.sh builds and runs the next code block -->'
# From the marker, the lines between the first "```cpp" fence and the next closing fence.
awk -v marker="$marker" '
    $0 == marker { found = 1; next }
    found == 1 && /^```cpp[[:space:]]*$/ { found = 2; next }
    found == 2 && /^```[[:space:]]*$/ { exit }
    found == 2 { print }
' "$readme" > "$program/consumer.cpp"
if ! grep -q 'int main' "$program/consumer.cpp"; then
    echo "no program found after the marker line in $readme"; exit 1
fi
cp "$(dirname "$0")/consumer/CMakeLists.txt" "$program/CMakeLists.txt"
"$(dirname "$0")/install_test.sh" "$build_dir" "$program" "$address_index" "$flags" "$seconds"
