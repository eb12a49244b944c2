#!/usr/bin/env bash
# Builds the optimized service and its tools (build-release/) and runs the service in the
# foreground (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh Release build-release VantroseDirectoryService vdsctl vdsbench
if [[ -x build-release/VantroseDirectoryService ]]; then
  exec build-release/VantroseDirectoryService -e "$@"
fi
echo "build-release/VantroseDirectoryService was not built" >&2
exit 1
