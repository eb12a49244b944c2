#!/usr/bin/env bash
# Builds everything and runs the service in the foreground (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh Debug build
if [[ -x build/VantroseDirectoryService ]]; then
  exec build/VantroseDirectoryService -e "$@"
fi
echo "build/VantroseDirectoryService was not built" >&2
exit 1
