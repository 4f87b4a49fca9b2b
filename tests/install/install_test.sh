#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds a small application against it twice
# (through the CMake package and through pkg-config) and runs each against the installed chassis
# simulator: the installed package must work for an application as the README says.
#   install_test.sh <build dir> <consumer source dir> <address index> [flags] [seconds]
# The consumer is <consumer source dir>/consumer.cpp, run as `consumer <host> <ca-pem> <out-dir>`;
# it must exit 0. With `seconds`, its output directory must hold one recording that MNE-Python
# reads with every field channel of the simulated sensors and exactly `seconds` of samples.
# With SORVANE_INSTALLED_PREFIX set, the package installed there is used instead, and <build dir>
# is not read. With SORVANE_CONSUMER_OUTPUT_LINES=N, the consumer may print at most N lines on
# standard output in a run (a program that keeps the library's log down to warnings and errors).
# The simulator listens on 127.40.<block>.<address index>, the block taken from the process id as
# tests/common/own_loopback.h does, so that runs in other work trees do not share its address.
set -euo pipefail
build_dir=$1
consumer_dir=$2
address_index=$3
flags=${4:-}
seconds=${5:-}
sensors=4
axes=3

work=$(mktemp -d /tmp/sorvane-install-XXXXXX)
sim_pid=""
stop_simulator() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    sim_pid=""
}
cleanup() {
    stop_simulator
    rm -rf "$work"
}
trap cleanup EXIT

prefix=${SORVANE_INSTALLED_PREFIX:-$work/prefix}
if [ -z "${SORVANE_INSTALLED_PREFIX:-}" ]; then
    cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log"
fi
# Only public headers are installed, and none that needs a library the application does not link.
if grep -rlE '#include <(spdlog|openssl|libssh|google/protobuf|Eigen)/' "$prefix/include"; then
    echo "an installed header includes a private dependency"; exit 1
fi
if [ -e "$prefix/include/sorvane/base/sorvane_logger.h" ]; then
    echo "an internal header was installed"; exit 1
fi

# The library keeps per-user files under HOME: keep them inside the test.
export HOME="$work/home"
mkdir -p "$HOME" "$work/certs"
# Another program may hold the address already: the next block is tried then (at most 8).
for attempt in $(seq 0 7); do
    address="127.40.$(( ($$ + 97 * attempt) % 254 + 1 )).$address_index"
    "$prefix/bin/sorvane-chassis-sim" --certs "$work/certs" --address "$address" --sensors "$sensors" \
        --axes "$axes" > "$work/sim.out" 2> "$work/sim.err" &
    sim_pid=$!
    for _ in $(seq 600); do
        if grep -q '^ready ' "$work/sim.out" || ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
        sleep 0.1
    done
    if grep -q '^ready ' "$work/sim.out"; then break; fi
    stop_simulator
done
if [ -z "$sim_pid" ]; then echo "the simulator did not start: $(cat "$work/sim.err")"; exit 1; fi
read -r _ host _ ca < <(grep '^ready ' "$work/sim.out")

# The one recording in $1 as MNE-Python reads it: every field channel of the simulated sensors,
# `seconds` of samples in every channel.
check_recording() {
    [ -n "$seconds" ] || return 0
    local files=("$1"/*_raw.fif)
    if [ "${#files[@]}" -ne 1 ] || [ ! -f "${files[0]}" ]; then echo "expected one recording in $1"; exit 1; fi
    /usr/bin/python3 - "${files[0]}" "$seconds" "$((sensors * axes))" <<'EOF'
import sys

import mne

path, seconds, field_channels = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
raw = mne.io.read_raw_fif(path, preload=True, verbose="error")
magnetometers = len(mne.pick_types(raw.info, meg="mag"))
expected_samples = seconds * int(raw.info["sfreq"])
print(f"{path}: {raw.info['nchan']} channels, {magnetometers} magnetometers, {raw.n_times} samples")
if magnetometers != field_channels or raw.n_times != expected_samples or raw.get_data().shape[1] != raw.n_times:
    sys.exit(f"expected {field_channels} magnetometers and {expected_samples} samples")
EOF
}

# Runs the consumer, its standard output shown and, with SORVANE_CONSUMER_OUTPUT_LINES, counted.
run_consumer() {
    "$@" > "$work/consumer.out"
    cat "$work/consumer.out"
    local lines
    lines=$(wc -l < "$work/consumer.out")
    if [ -n "${SORVANE_CONSUMER_OUTPUT_LINES:-}" ] && [ "$lines" -gt "$SORVANE_CONSUMER_OUTPUT_LINES" ]; then
        echo "the consumer printed $lines lines on standard output, more than $SORVANE_CONSUMER_OUTPUT_LINES"
        exit 1
    fi
}

echo "== CMake package"
cmake -S "$consumer_dir" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log" || { cat "$work/build.log"; exit 1; }
mkdir -p "$work/out-cmake"
run_consumer "$work/cmake-build/consumer" "$host" "$ca" "$work/out-cmake"
check_recording "$work/out-cmake"

echo "== pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086
c++ $flags "$consumer_dir/consumer.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs sorvane)
mkdir -p "$work/out-pc"
LD_LIBRARY_PATH="$prefix/lib" run_consumer "$work/pc-consumer" "$host" "$ca" "$work/out-pc"
check_recording "$work/out-pc"
