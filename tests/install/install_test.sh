#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds a small application against it twice
# (through the CMake package and through pkg-config) and runs each against the installed chassis
# simulator: the installed package must work for an application as the README says.
#   install_test.sh <build dir> <consumer source dir> <listen address> [compiler and linker flags]
set -euo pipefail
build_dir=$1
consumer_dir=$2
address=$3
flags=${4:-}

work=$(mktemp -d /tmp/sorvane-install-XXXXXX)
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" > "$work/install.log"
# Only public headers are installed, and none that needs a library the application does not link.
if grep -rlE '#include <(spdlog|openssl|libssh|google/protobuf|Eigen)/' "$work/prefix/include"; then
    echo "an installed header includes a private dependency"; exit 1
fi
if [ -e "$work/prefix/include/sorvane/base/sorvane_logger.h" ]; then
    echo "an internal header was installed"; exit 1
fi

# The library keeps per-user files under HOME: keep them inside the test.
export HOME="$work/home"
mkdir -p "$HOME" "$work/certs"
"$work/prefix/bin/sorvane-chassis-sim" --certs "$work/certs" --address "$address" --sensors 4 > "$work/sim.out" &
sim_pid=$!
for _ in $(seq 600); do
    if grep -q '^ready ' "$work/sim.out"; then break; fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then echo "the simulator ended before it was ready"; exit 1; fi
    sleep 0.1
done
read -r _ host _ ca < <(grep '^ready ' "$work/sim.out")

echo "== CMake package"
cmake -S "$consumer_dir" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
mkdir -p "$work/out-cmake"
"$work/cmake-build/consumer" "$host" "$ca" "$work/out-cmake"

echo "== pkg-config"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086
c++ $flags "$consumer_dir/consumer.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs sorvane)
mkdir -p "$work/out-pc"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc-consumer" "$host" "$ca" "$work/out-pc"
