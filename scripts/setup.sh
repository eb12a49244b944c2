#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --tests, the tests) need; quiet when all
# are there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  libssl-dev uuid-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  libmicrohttpd-dev libcurl4-openssl-dev
)
# For the tests (setup.sh --tests): the administration listener's tests scrape the service
# with a real Prometheus (and promtool) and load its status page in headless Chromium.
[[ ${1:-} == --tests ]] && packages+=(prometheus chromium)
# clang builds (CXX=clang++) and the fuzz targets also need clang and its runtimes.
[[ ${CXX:-} == *clang* ]] && packages+=(clang libclang-rt-dev)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=120 update -qq
  apt-get -o DPkg::Lock::Timeout=120 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
