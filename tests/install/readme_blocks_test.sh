#!/usr/bin/env bash
# Every C++ code block of the README that includes a header compiles and links against
# the installed package, as an application would build it (pkg-config), so that the README cannot
# show an include path or a call that an application cannot use. A block without main is built
# as the body of a function, after its own includes; the names it leaves to the reader (the
# application's own values and handler) are declared for it. The complete small program is also
# run by readme_program_test.sh.
#   readme_blocks_test.sh <build dir> <README.md> [flags]
set -euo pipefail
build_dir=$1
readme=$2
flags=${3:-}

work=$(mktemp -d /tmp/sorvane-readme-blocks-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" > "$work/install.log"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"

# Each "```cpp" block into blocks/<n>.cpp.
mkdir -p "$work/blocks"
awk -v dir="$work/blocks" '
    /^```cpp[[:space:]]*$/ { inside = 1; ++count; file = sprintf("%s/%02d.cpp", dir, count); printf "" > file; next }
    inside && /^```[[:space:]]*$/ { inside = 0; close(file); next }
    inside { print >> file }
' "$readme"

# The names the README's fragments leave to the application, with what each stands for.
placeholders=(
    'caPemText|std::string caPemText;'
    'myHandler|Sorvane::CallbackHandler myHandler;'
    'clientKeyText|std::string clientKeyText;'
    'clientCertText|std::string clientCertText;'
    'chassisHostKeyLine|std::string chassisHostKeyLine;'
)

built=0
failed=0
for block in "$work"/blocks/*.cpp; do
    grep -q '^#include' "$block" || continue  # a header of ours in any form: it must be the installed one
    unit="$work/unit-$(basename "$block")"
    if grep -q 'int main' "$block"; then
        cp "$block" "$unit"
    else
        {
            grep '^#include' "$block"
            echo '#include <string>'
            for entry in "${placeholders[@]}"; do
                if grep -v '^#include' "$block" | grep -qw "${entry%%|*}"; then echo "${entry#*|}"; fi
            done
            echo 'void ReadmeBlock()'
            echo '{'
            grep -v '^#include' "$block"
            echo '}'
            echo 'int main() { ReadmeBlock(); }'
        } > "$unit"
    fi
    # A block that reads samples back includes Eigen, which the README has the application add.
    packages=sorvane
    if grep -q '^#include <Eigen/' "$block"; then packages="sorvane eigen3"; fi
    # shellcheck disable=SC2086
    if ! c++ $flags -Wall -Wextra -Werror "$unit" -o "$unit.out" $(pkg-config --cflags --libs $packages) \
        2> "$work/errors"; then
        echo "== README block $(basename "$block" .cpp) does not build against the installed package:"
        cat "$unit"
        head -30 "$work/errors"
        failed=1
    fi
    built=$((built + 1))
done
if [ "$built" -lt 3 ]; then echo "only $built README blocks include headers"; exit 1; fi
[ "$failed" -eq 0 ] && echo "$built README blocks build against the installed package"
exit "$failed"
