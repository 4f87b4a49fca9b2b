#!/usr/bin/env bash
# The README's complete small program, taken from the README text itself (the code block after
# the marker line), built against the installed package and run against the installed simulator
# by install_test.sh, which also checks its recording with MNE-Python: the README cannot show a
# program that no longer builds or works. The program keeps the library's log to warnings and
# errors: in a run that goes well it prints one line on standard output, its own verdict.
#   readme_program_test.sh <build dir> <README.md> <address index> [flags]
#       against the package installed from <build dir>
#   readme_program_test.sh --install-steps <README.md> <address index>
#       against the package that the README's install steps make, followed as a newcomer follows
#       them: on a clean tree of the sources beside README.md (none of their build trees), with
#       nothing in view that `make demo` does not install (GoogleTest and Google Benchmark are
#       hidden from CMake). The commands are the README's own; only the install prefix shown and
#       the CA file named are replaced by the test's own, and `sudo` is left out.
set -euo pipefail
steps=""
if [ "$1" = --install-steps ]; then
    steps=$(mktemp -d /tmp/sorvane-readme-steps-XXXXXX)
    build_dir=-
    readme=$2
    address_index=$3
    flags=""
else
    build_dir=$1
    readme=$2
    address_index=$3
    flags=${4:-}
fi
seconds=3  # the program's default recording length

program=$(mktemp -d /tmp/sorvane-readme-XXXXXX)
trap 'rm -rf "$program" ${steps:+"$steps"}' EXIT

if [ -n "$steps" ]; then
    # The README's install steps: the shell block after their marker, continued lines joined.
    awk -v marker='<!-- tests/install/readme_program_test.sh follows the next steps on a clean tree -->' '
        $0 == marker { found = 1; next }
        found == 1 && /^```sh[[:space:]]*$/ { found = 2; next }
        found == 2 && /^```[[:space:]]*$/ { exit }
        found == 2 && /\\$/ { sub(/\\$/, ""); pending = pending $0; next }
        found == 2 { print pending $0; pending = "" }
    ' "$readme" > "$steps/commands"
    if [ ! -s "$steps/commands" ]; then echo "no install steps found after the marker line in $readme"; exit 1; fi
    grep -q -- '-DCMAKE_INSTALL_PREFIX=[^ ]' "$steps/commands" || { echo "the install steps show no prefix"; exit 1; }
    grep -qE -- '--build .*-j ?[0-9]+' "$steps/commands" || { echo "the build step sets no limit to its jobs"; exit 1; }

    # A clean tree: the sources, through links, without the build trees and caches beside them.
    source_dir=$(cd "$(dirname "$readme")" && pwd)
    mkdir "$steps/tree"
    shopt -s dotglob nullglob
    for entry in "$source_dir"/*; do
        case $(basename "$entry") in build* | .git | .cache | recordings | compile_commands.json) continue ;; esac
        ln -s "$entry" "$steps/tree/"
    done
    shopt -u dotglob nullglob
    # Only what `make demo` installs is in view: the packages only the tests and benchmarks use are
    # not found (the names tests/ and bench/ look for). CMake reads the file at the first configure.
    cat > "$steps/only-demo-packages.cmake" <<'EOF'
set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)
set(CMAKE_DISABLE_FIND_PACKAGE_benchmark ON)
EOF
    step_environment=(CMAKE_TOOLCHAIN_FILE="$steps/only-demo-packages.cmake")
    # A compiler cache at hand is used, as on a developer's machine.
    if command -v ccache > /dev/null; then
        step_environment+=(CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    # The chassis' CA compiled in: any CA does, as the program pins the simulator's CA itself.
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=readme-steps-ca -keyout "$steps/ca.key" \
        -out "$steps/ca.pem" 2> /dev/null
    while IFS= read -r command; do
        [ -n "${command// /}" ] || continue
        command=${command#sudo }
        command=$(sed -e "s|-DCMAKE_INSTALL_PREFIX=[^ ]*|-DCMAKE_INSTALL_PREFIX=$steps/prefix|" \
                      -e "s|/path/to/chassis-ca.pem|$steps/ca.pem|" <<< "$command")
        echo "== $command"
        if ! (cd "$steps/tree" && env "${step_environment[@]}" bash -c "$command") > "$steps/step.log" 2>&1; then
            tail -30 "$steps/step.log"
            echo "the README's install step failed: $command"
            exit 1
        fi
    done < "$steps/commands"
    for installed in lib/libsorvane.so include/sorvane/core/sorvane_mgr.h lib/pkgconfig/sorvane.pc \
                     lib/cmake/Sorvane/SorvaneConfig.cmake bin/sorvane-chassis-sim; do
        [ -e "$steps/prefix/$installed" ] || { echo "the install steps left no $installed in the prefix"; exit 1; }
    done
    export SORVANE_INSTALLED_PREFIX="$steps/prefix"
fi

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
export SORVANE_CONSUMER_OUTPUT_LINES=1
"$(dirname "$0")/install_test.sh" "$build_dir" "$program" "$address_index" "$flags" "$seconds"
