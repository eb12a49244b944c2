#!/usr/bin/env bash
# Builds and runs the whole test suite: test.sh [Debug|Release|Asan|Tsan]
# The Debug build goes to build/, the others to build-<type>/.
set -euo pipefail
cd "$(dirname "$0")/.."

type=${1:-Debug}
folder=build
[[ $type == Debug ]] || folder=build-${type,,}

scripts/setup.sh
scripts/build.sh "$type" "$folder"
cd "$folder"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
