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
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
