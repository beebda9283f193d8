#!/usr/bin/env bash
# Builds and runs every benchmark program (bench/*_bench.cpp), then prints one table of every measure: ours, each
# peer, the floor (min / median / max over several runs), the ratio, the goal and whether it was met.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${QV_BUILD_DIR:-$root/build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for b in "$build"/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "$@" | tee -a "$out" | grep -v '^TABLE' || true
done
echo
echo "== the table (min / median / max; goals judged on the medians)"
{
    printf 'measure\tours\tpeers\tfloor\tratio\tgoal\tresult\n'
    grep '^TABLE' "$out" | cut -f2-
} | column -t -s $'\t'
