#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time,
# seeded with the sample images the code image builder writes. Targets run
# side by side, one per core, so the total time stays bounded as targets grow.
# Usage: scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=$(nproc)

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DENABLE_FUZZ=ON -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF
cmake --build build/fuzz -j "$jobs" --target fuzz_all

seeds=build/fuzz/seeds
rm -rf "$seeds" && mkdir -p "$seeds"
build/fuzz/tools/codeimage/make_sample_images "$seeds"

run_target() {
  local t=$1 seconds=$2 seeds=$3
  local name corpus log
  name=$(basename "$t")
  corpus=build/fuzz/corpus/$name
  log=build/fuzz/logs/$name.log
  mkdir -p "$corpus" build/fuzz/logs
  if "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$corpus" "$seeds" >"$log" 2>&1; then
    echo "== $name: ${seconds}s clean"
  else
    echo "== $name: FAILED"
    tail -n 60 "$log"
    return 1
  fi
}
export -f run_target

mapfile -t targets < <(find build/fuzz -type f -name 'fuzz_*' -perm -u+x | sort)
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$seconds" "$seeds"
