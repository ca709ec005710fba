#!/usr/bin/env bash
# Builds a release build and starts the runtime in a program directory under
# the build tree that holds a small demo application (a counter). Ctrl-C
# terminates the runtime in order.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release -j "$(nproc)"

demo=build/release/demo
mkdir -p "$demo/FB" "$demo/VADA/IoDll"
build/release/tools/demo/make_demo_app "$demo"
exec build/release/program/Velmora --dir "$demo"
