#!/usr/bin/env bash
# Installs every Debian package the library, its tests, benchmarks and example need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config ninja-build
  # library
  qt6-base-dev libeigen3-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  protobuf-compiler libprotobuf-dev libssl-dev libssh-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl openssh-server openssh-client python3-mne python3-numpy
  clang clang-format libclang-rt-14-dev iproute2 util-linux procps tar gzip locales
  nodejs
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A Node.js package that brings npm itself conflicts with the distribution's npm package.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Tests only: the BIDS validator the dataset tests run, installed into the project's .cache (never
# globally), where the tests look for it.
repo=$(cd "$(dirname "$0")/.." && pwd)
validator="$repo/.cache/bids-validator-1.15.0"
if [ ! -x "$validator/node_modules/.bin/bids-validator" ]; then
  mkdir -p "$validator"
  npm install --prefix "$validator" --no-audit --no-fund --loglevel=error bids-validator@1.15.0
fi
