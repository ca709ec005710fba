#!/usr/bin/env bash
# Builds a release build and shows a sample application image read back.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release -j "$(nproc)"

sample_dir=build/release/program
build/release/tools/codeimage/make_sample_images "$sample_dir"
exec build/release/tools/codeimage/codeimage_info "$sample_dir/j8.cod"
