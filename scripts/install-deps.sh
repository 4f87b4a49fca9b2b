#!/usr/bin/env bash
# Installs the Debian packages the library needs, in two sets:
#   scripts/install-deps.sh          building the library, the chassis simulator and the example
#                                    program, and running them (what `make demo` needs)
#   scripts/install-deps.sh --test   that set plus what the tests, benchmarks and fuzzing add
#                                    (what `make test` and `make bench` need)
#   scripts/install-deps.sh --list [--test]   prints the packages of the set and installs nothing
# Idempotent: packages already present are left as they are; apt-get runs only when one is missing.
set -euo pipefail

with_tests=false
list_only=false
for argument in "$@"; do
  case $argument in
    --test) with_tests=true ;;
    --list) list_only=true ;;
    *) echo "usage: $0 [--test] [--list]" >&2; exit 2 ;;
  esac
done

# What the library's CMake files find (CMakeLists.txt: Qt6 Core, Eigen3, spdlog, fmt,
# nlohmann_json, Protobuf with protoc, OpenSSL 3, libssh) and the tools that build it. The
# simulator and the example link only these; pkg-config serves applications that use sorvane.pc.
build_packages=(
  cmake g++ make pkg-config ninja-build
  qt6-base-dev libeigen3-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  protobuf-compiler libprotobuf-dev libssl-dev libssh-dev
)
# Tests: GoogleTest and GoogleMock (tests/), Google Benchmark (bench/), clang with libFuzzer and its
# sanitizer runtimes (libclang-rt) for the fuzz targets that `make test` builds and runs,
# clang-format for the layout check, an SSH server and client for the SFTP tests, MNE-Python as the
# independent reader of our files, iproute2 and util-linux (unshare) for the namespace tests, locales
# for the comma-decimal locale test, Node.js and npm for the BIDS validator.
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl openssh-server openssh-client python3-mne python3-numpy
  clang clang-format libclang-rt-14-dev iproute2 util-linux procps tar gzip locales
  nodejs
)

packages=("${build_packages[@]}")
if $with_tests; then packages+=("${test_packages[@]}"); fi

if $list_only; then
  # npm is listed too, although it is installed only where no npm exists yet (see below).
  if $with_tests; then printf '%s\n' "${packages[@]}" npm; else printf '%s\n' "${packages[@]}"; fi
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A Node.js package that brings npm itself conflicts with the distribution's npm package.
if $with_tests && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

if ! $with_tests; then exit 0; fi

# Tests only: the BIDS validator the dataset tests run, installed into the project's .cache (never
# globally), where the tests look for it.
repo=$(cd "$(dirname "$0")/.." && pwd)
validator="$repo/.cache/bids-validator-1.15.0"
if [ ! -x "$validator/node_modules/.bin/bids-validator" ]; then
  mkdir -p "$validator"
  npm install --prefix "$validator" --no-audit --no-fund --loglevel=error bids-validator@1.15.0
fi
