#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time,
# seeded with the sample images the code image builder writes.
# Usage: scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=$(nproc)

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DENABLE_FUZZ=ON -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF
cmake --build build/fuzz -j "$jobs" --target fuzz_all

seeds=build/fuzz/seeds
rm -rf "$seeds" && mkdir -p "$seeds"
build/fuzz/tools/codeimage/make_sample_images "$seeds"

shopt -s nullglob
targets=(build/fuzz/engine/*/fuzz_* build/fuzz/runtime/*/fuzz_* build/fuzz/*/fuzz_*)
for t in "${targets[@]}"; do
  [ -f "$t" ] && [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "== $name: ${seconds}s"
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" "$seeds" 2>&1 | tail -n 15
done
