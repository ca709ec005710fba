#!/usr/bin/env bash
# Checks the lock annotations with clang (a compile only), builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs every test,
# runs the threaded tests again under ThreadSanitizer, then runs each fuzz
# target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The lock annotations first: a compile only, so a breach fails early.
scripts/thread_safety.sh

# The test builds keep line tables only (-g1): the sanitizers' reports name
# every frame's file and line from them, and the builds take a good part
# less time than with full debug information.
line_tables=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON "${line_tables[@]}"
cmake --build build/asan -j "$jobs"
# The outside OPC UA client the server layer is tested against (build tree only).
tools/opcua_peer/install.sh build/asan
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600

# ThreadSanitizer over the tests where threads meet: the engine foundation
# (its threads, the console's writer beside the threads that print), the
# supervisor (life cycle, cycle thread, runtime main thread), the workbench
# server, the event server, the serial driver's poll threads beside the cycle
# thread, the OPC UA server layer, and the program's own roads (terminate,
# the headless state line, the window's Start and Stop beside its thread),
# whose runtimes run under it too. A race report fails the test that showed it.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
tsan_tests=(foundation_tests supervisor_tests workbench_tests event_server_tests redundancy_tests kov_quedd05U_tests window_registry_tests opcua_tests serialio_tests installer_tests
  program_tests operator_dialog_tests operator_program_tests)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENABLE_TSAN=ON -DBUILD_BENCH=OFF "${line_tables[@]}"
# The OPC UA peer tests run here too, and in CI a missing peer fails them.
tools/opcua_peer/install.sh build/tsan
cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]}"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 -L "$(IFS='|'; echo "${tsan_tests[*]}")"

# A short run per target in CI keeps the whole pass inside its time on two
# cores as targets grow; scripts/fuzz.sh alone defaults to a longer run.
if [ "${SKIP_FUZZ:-0}" != "1" ]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
fi
