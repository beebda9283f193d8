#!/usr/bin/env bash
# Builds the legacy edition and starts it in its own folder (build/legacy/, or the folder given as the first
# argument), which holds its "ini", "快手账号目录", "任务表格目录" and "云端视频".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${QV_BUILD_DIR:-$root/build}
work=${1:-$build/legacy}
mkdir -p "$work/ini"
cd "$work"
exec "$build/legacy/Fernwick"
