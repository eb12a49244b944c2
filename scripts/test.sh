#!/usr/bin/env bash
# Builds and runs the whole test suite: test.sh [Debug|Release|Asan|Tsan]
# The Debug build goes to build/, the others to build-<type>/; with CXX=clang++ they go to
# build-clang/ and build-clang-<type>/.
set -euo pipefail
cd "$(dirname "$0")/.."

type=${1:-Debug}
folder=build
[[ ${CXX:-} == *clang* ]] && folder+=-clang
[[ $type == Debug ]] || folder+=-${type,,}

scripts/setup.sh --tests
scripts/build.sh "$type" "$folder"
cd "$folder"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
