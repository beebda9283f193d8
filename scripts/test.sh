#!/usr/bin/env bash
# Builds everything and runs every test: the fast unit tests first, then the end-to-end ones
# (real Chromium, real proxies, real processes).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${QV_BUILD_DIR:-$root/build}
# Tests must not depend on the caller's proxy settings or desktop.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY DISPLAY || true
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j "${QV_TEST_JOBS:-$(nproc)}" --no-tests=error
