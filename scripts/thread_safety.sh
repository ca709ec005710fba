#!/usr/bin/env bash
# Clang's thread-safety analysis over the product: the locks annotated with
# platform/sync/thread_annotations.h are checked, and a breach fails the
# build. Only the object files are compiled, nothing is linked or run, into
# build/tsa; the compiler cache serves what did not change.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

launcher=()
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build/tsa -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DENABLE_THREAD_SAFETY=ON -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF "${launcher[@]}"
# Every object file of the build (and what generating their sources needs).
ninja -C build/tsa -t targets all | sed -n 's/^\(.*\.o\): .*/\1/p' | xargs ninja -C build/tsa -j "$jobs"
