#!/usr/bin/env bash
# Every installed header compiles alone, in a translation unit of its own, with the warnings an
# application's strict build turns into errors, under g++ and clang++: a header that includes one
# that is not installed, declares a symbol the library does not export, or warns in an
# application's -Werror build fails here.
#   headers_test.sh <build dir>
set -euo pipefail
build_dir=$1

work=$(mktemp -d /tmp/sorvane-headers-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" > "$work/install.log"

# Qt's headers are the application's own dependency: included as system headers, as a CMake
# build of the application does, so that only warnings of ours count.
qt_flags=""
for flag in $(pkg-config --cflags-only-I Qt6Core); do qt_flags+=" -isystem ${flag#-I}"; done
export work qt_flags

headers=()
while IFS= read -r header; do headers+=("${header#"$work/prefix/include/"}"); done \
    < <(find "$work/prefix/include/sorvane" -name '*.h' | sort)
if [ "${#headers[@]}" -lt 30 ]; then echo "only ${#headers[@]} headers installed"; exit 1; fi

# One translation unit per header, compiled four at a time; a unit's errors go beside it.
check_unit() {  # <compiler> <header> <unit>
    # shellcheck disable=SC2086
    "$1" -std=c++20 -Wall -Wextra -Wshadow -Werror -fsyntax-only -I "$work/prefix/include" $qt_flags "$3" \
        2> "$3.$1.errors" || { echo "== $1: <$2> does not compile alone"; head -20 "$3.$1.errors"; return 1; }
}
export -f check_unit
jobs=()
for header in "${headers[@]}"; do
    unit="$work/$(echo "$header" | tr '/.' '__').cpp"
    printf '#include <%s>\n' "$header" > "$unit"
    for compiler in g++ clang++; do jobs+=("$compiler" "$header" "$unit"); done
done
if printf '%s\0' "${jobs[@]}" |
    xargs -0 -n 3 -P 4 bash -c 'check_unit "$@"' check_unit; then
    echo "${#headers[@]} installed headers compile alone under g++ and clang++"
else
    exit 1
fi
