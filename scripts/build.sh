#!/usr/bin/env bash
# Configures and builds one configuration: build.sh [Debug|Release|Asan|Tsan] [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."

type=${1:-Debug}
folder=${2:-build}
if [[ ! -f "$folder/build.ninja" ]] || ! grep -q "CMAKE_BUILD_TYPE:STRING=$type\$" "$folder/CMakeCache.txt"; then
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
fi
cmake --build "$folder" -- --quiet
