#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (clang, which
# checks the lock annotations in the same compile) and runs every test, runs
# every test again in a release build, runs the threaded tests again under
# ThreadSanitizer, then runs each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Each step says how long it took, so that the README's figures come from a run.
timed() {  # timed WHAT COMMAND...
  local what=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $what took $((SECONDS - start)) s"
}

# A test run mostly waits (on the runtimes and peers it starts, on time-outs),
# so the next build runs beside it at the lowest priority: it takes the time
# the tests leave, and they run as they would alone. Its output goes to a log
# that is printed once the tests are done.
beside_pid=
beside_log=
beside() {  # beside LOG WHAT COMMAND...
  beside_log=$1
  local what=$2
  shift 2
  setsid nice -n 19 bash -c 'start=$SECONDS; "${@:2}"; status=$?
    echo "test.sh: $1 took $((SECONDS - start)) s beside the tests"; exit $status' beside "$what" "$@" \
    >"$beside_log" 2>&1 &
  beside_pid=$!
}
joined() {  # waits for the command started beside, prints its log, fails as it did
  local status=0
  wait "$beside_pid" || status=$?
  beside_pid=
  cat "$beside_log"
  return "$status"
}
trap 'if [ -n "$beside_pid" ]; then kill -- "-$beside_pid" 2>/dev/null || true; fi' EXIT

# The test builds keep line tables only (-g1): the sanitizers' reports name
# every frame's file and line from them, and the builds take a good part
# less time than with full debug information. The benchmarks are built in
# the release build only, where their figures mean something.
line_tables=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
# The ASan build is clang's: it compiles in little more than half GCC's time
# and checks the lock annotations on the way (a breach fails the build, as
# scripts/thread_safety.sh alone checks them); the release and TSan builds
# are GCC's, so that the tests run built by both.
cmake -S . -B build/asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DENABLE_SANITIZERS=ON -DENABLE_THREAD_SAFETY=ON -DBUILD_BENCH=OFF "${line_tables[@]}"
timed "the ASan build" cmake --build build/asan -j "$jobs"
# The outside OPC UA client the server layer is tested against (build tree
# only). In CI a missing peer fails the tests that need it.
tools/opcua_peer/install.sh build/asan

# The release build as scripts/run.sh builds it, with the tests: what the
# optimiser makes of the code (and NDEBUG) must pass them as well.
cmake -S . -B build/release-tests -G Ninja -DCMAKE_BUILD_TYPE=Release
tools/opcua_peer/install.sh build/release-tests
beside build/release-tests.log "the release build" cmake --build build/release-tests -j "$jobs"
timed "the ASan tests" ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600
joined

# ThreadSanitizer over the tests where threads meet: the engine foundation
# (its threads, the console's writer beside the threads that print), the
# supervisor (life cycle, cycle thread, runtime main thread), the workbench
# server, the event server, the serial driver's poll threads beside the cycle
# thread, the OPC UA server layer, and the program's own roads (terminate,
# the headless state line, the window's Start and Stop beside its thread),
# whose runtimes run under it too. A race report fails the test that showed it.
tsan_tests=(foundation_tests supervisor_tests workbench_tests event_server_tests redundancy_tests kov_quedd05U_tests window_registry_tests opcua_tests serialio_tests installer_tests
  program_tests operator_dialog_tests operator_program_tests)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENABLE_TSAN=ON -DBUILD_BENCH=OFF "${line_tables[@]}"
tools/opcua_peer/install.sh build/tsan
beside build/tsan.log "the TSan build" cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]}"
timed "the release tests" ctest --test-dir build/release-tests --output-on-failure -j "$jobs" --timeout 600
joined

# The fuzz targets build beside the threaded tests. A short run per target in
# CI keeps the whole pass inside its time on two cores as targets grow;
# scripts/fuzz.sh alone defaults to a longer run.
if [ "${SKIP_FUZZ:-0}" != "1" ]; then
  beside build/fuzz.log "the fuzz build" scripts/fuzz.sh --build-only
fi
timed "the TSan tests" ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 \
  -L "$(IFS='|'; echo "${tsan_tests[*]}")"
if [ "${SKIP_FUZZ:-0}" != "1" ]; then
  joined
  timed "the fuzz runs" scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
fi
