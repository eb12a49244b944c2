#!/usr/bin/env bash
# Configures and builds one configuration: build.sh [Debug|Release|Asan|Tsan] [build folder] [target...]
# Without targets it builds everything, tests and benchmarks included.
# The compiler is g++ unless CXX names another (CXX=clang++); a folder keeps the compiler it
# was configured with, so clang builds go to folders of their own (see test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

type=${1:-Debug}
default_folder=build
[[ ${CXX:-} == *clang* ]] && default_folder+=-clang
folder=${2:-$default_folder}
targets=("${@:3}")
if [[ ! -f "$folder/build.ninja" ]] || ! grep -q "CMAKE_BUILD_TYPE:STRING=$type\$" "$folder/CMakeCache.txt"; then
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
fi
cmake --build "$folder" ${targets[@]+--target "${targets[@]}"} -- --quiet
