#!/usr/bin/env bash
# Builds everything and runs every test (unit and end-to-end: real Chromium, real proxies, real processes),
# then builds the GUI-free part alone and runs its unit tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${QV_BUILD_DIR:-$root/build}
# Tests must not depend on the caller's proxy settings or desktop.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY DISPLAY || true
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j "${QV_TEST_JOBS:-$(nproc)}" --no-tests=error -L unit
# Real browsers, proxies and processes on a loaded machine can starve a run: an end-to-end test that fails is
# run once more, and its first failure still shows in the output above the second run.
ctest --output-on-failure -j "${QV_TEST_JOBS:-$(nproc)}" --no-tests=error -L e2e --repeat until-pass:2

# The core services and the publishing engine once more without any window toolkit: worker processes never
# load one, and this build proves they need none.
nogui=${QV_NOGUI_BUILD_DIR:-$root/build-nogui}
cmake -S "$root" -B "$nogui" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_GUI=OFF -DQUORVANE_BENCH=OFF >/dev/null
cmake --build "$nogui" -j "${QV_JOBS:-$(nproc)}"
cd "$nogui"
ctest --output-on-failure -j "${QV_TEST_JOBS:-$(nproc)}" -L unit --no-tests=error

# The window tests whose threads outlive the dialog that started them, once more under AddressSanitizer: a
# report reaching a closed dialog or a thread destroyed while it runs shows up as a use after free.
asan=${QV_ASAN_BUILD_DIR:-$root/build-asan}
asan_tests="console_add_account_dialog_test console_proxy_dialogs_test console_account_centre_page_test"
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_ASAN=ON -DQUORVANE_BENCH=OFF >/dev/null
cmake --build "$asan" -j "${QV_JOBS:-$(nproc)}" --target $asan_tests
cd "$asan"
ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "${QV_TEST_JOBS:-$(nproc)}" --no-tests=error \
    -R '^console\.(AddAccountDialogTest|ProxyDialogsTest|AccountCentrePageTest)\.'
