#!/usr/bin/env bash
# Builds the console and starts it from the build folder (its install folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${QV_BUILD_DIR:-$root/build}
cd "$build/console"
exec ./Quorvane "$@"
