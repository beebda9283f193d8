#!/usr/bin/env bash
# Builds the BSDIFF40 reader's libFuzzer target with clang (outside the CMake build) and runs it for a
# bounded time: bash fuzz/run_fuzz.sh [seconds, default 120] [work folder, default build/fuzz].
# Seeds are real patches made by Debian's bsdiff. Exit status 0 means no crash, no sanitizer report,
# no time-out and no allocation beyond the fuzzer's limit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
work=${2:-$root/build/fuzz}
mkdir -p "$work/corpus" "$work/seeds"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" "$root/fuzz/bspatch_fuzz.cpp" "$root/updater/bsdiff_patch.cpp" -lbz2 -o "$work/bspatch_fuzz"

# Seed inputs: [base length, 2 bytes little-endian][base][patch].
python3 - "$work/seeds" <<'PY'
import os, random, subprocess, sys, tempfile
out = sys.argv[1]
rng = random.Random(40)
with tempfile.TemporaryDirectory() as tmp:
    for n in range(8):
        base = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600)))
        new = bytearray(base)
        for _ in range(rng.randrange(1, 20)):
            new[rng.randrange(len(new))] = rng.randrange(256)
        new += bytes(rng.randrange(256) for _ in range(rng.randrange(0, 200)))
        old_path, new_path, patch_path = (os.path.join(tmp, x) for x in ("old", "new", "patch"))
        open(old_path, "wb").write(base)
        open(new_path, "wb").write(bytes(new))
        subprocess.run(["bsdiff", old_path, new_path, patch_path], check=True)
        patch = open(patch_path, "rb").read()
        open(os.path.join(out, f"seed{n}"), "wb").write(len(base).to_bytes(2, "little") + base + patch)
PY

"$work/bspatch_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=10 \
    -max_len=8192 -print_final_stats=1 "$work/corpus" "$work/seeds"
