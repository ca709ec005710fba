#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time.
# Targets run side by side, one per core, so the total time stays bounded as
# targets grow.
#
# Each target starts from what is known: its corpus in the repository,
# <folder>/fuzz/corpus/<target>/ beside its source (a seed and every input that
# once crashed it or ran out of time), and the sample images the code image
# builder writes. The stored corpus is copied into a scratch corpus under
# build/fuzz, which alone the run adds to, and crash and time-out inputs go to
# build/fuzz/artifacts/: a run never writes into the repository. Once the
# fault an artifact shows is mended, copy the artifact into the target's
# stored corpus, so that every later run tries it first.
# Usage: scripts/fuzz.sh [seconds per target]
#        scripts/fuzz.sh --build-only   (builds the targets and the seeds' writer, runs nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi
seconds=${1:-30}
jobs=$(nproc)

# Line tables only (-g1): enough for a crash's stack, and a shorter build.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DENABLE_FUZZ=ON -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF
cmake --build build/fuzz -j "$jobs" --target fuzz_all
if [ "$build_only" = 1 ]; then exit 0; fi

seeds=build/fuzz/seeds
rm -rf "$seeds" && mkdir -p "$seeds"
build/fuzz/tools/codeimage/make_sample_images "$seeds"

# The stored corpus of a built target: build/fuzz/<folder>/fuzz_<name> was
# built from <folder>/fuzz/<name>.cpp.
stored_corpus() {
  local t=$1
  local folder name
  folder=$(dirname "${t#build/fuzz/}")
  name=$(basename "$t")
  echo "$folder/fuzz/corpus/${name#fuzz_}"
}
export -f stored_corpus

run_target() {
  local t=$1 seconds=$2 seeds=$3
  local name corpus stored artifacts log
  name=$(basename "$t")
  corpus=build/fuzz/corpus/$name
  stored=$(stored_corpus "$t")
  artifacts=build/fuzz/artifacts/$name/
  log=build/fuzz/logs/$name.log
  mkdir -p "$corpus" "$artifacts" build/fuzz/logs
  if [ -d "$stored" ]; then
    cp -r "$stored"/. "$corpus"/
  else
    echo "== $name: no stored corpus at $stored (add a seed there)"
  fi
  if "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$corpus" "$seeds" >"$log" 2>&1; then
    echo "== $name: ${seconds}s clean"
  else
    echo "== $name: FAILED (the input is in $artifacts; once mended, copy it into $stored)"
    tail -n 60 "$log"
    return 1
  fi
}
export -f run_target

mapfile -t targets < <(find build/fuzz -type f -name 'fuzz_*' -perm -u+x | sort)
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$seconds" "$seeds"
