# Plug-ins are shared objects with the exact file names the runtime looks for
# (".dll" included), hidden visibility, each with its own copy of the engine
# foundation library, laid out in the program directory.
function(velmora_plugin target subdir filename)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ""
    OUTPUT_NAME ${filename}
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${VELMORA_PROGRAM_DIR}/${subdir})
  # The plug-in's own copy of the engine libraries stays its own: none of
  # their symbols is exported to bind against the host's copy.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  velmora_warnings(${target})
endfunction()

# The longest a test registered below may run, in seconds, unless its folder
# says otherwise: past it CTest ends the test as failed, so that a test that
# hangs fails on its own instead of holding the whole run. The slowest tests
# of the ordinary folders take about 20 s on two cores under the sanitizers;
# this leaves room for a machine several times busier.
set(VELMORA_TEST_TIMEOUT 120)

# The test framework's header is the heaviest part of a test file's compile:
# precompiled once per build tree and shared by every test executable. Its
# host is an empty program of its own, so that a test executable waits on
# nothing else to be built before its files compile.
function(velmora_test_framework_header target)
  if(NOT TARGET velmora_test_header_host)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test_header_host.cpp CONTENT "int main() { return 0; }\n")
    add_executable(velmora_test_header_host ${CMAKE_BINARY_DIR}/test_header_host.cpp)
    target_link_libraries(velmora_test_header_host PRIVATE GTest::gtest)
    target_precompile_headers(velmora_test_header_host PRIVATE <gtest/gtest.h>)
    velmora_warnings(velmora_test_header_host)
    velmora_test_options(velmora_test_header_host)
  endif()
  target_precompile_headers(${target} REUSE_FROM velmora_test_header_host)
  velmora_test_options(${target})
endfunction()

# The lock annotations are checked on the code under test; a test takes and
# gives back locks out of their order on purpose.
function(velmora_test_options target)
  if(ENABLE_THREAD_SAFETY)
    target_compile_options(${target} PRIVATE -Wno-thread-safety)
  endif()
endfunction()

# One test executable per folder: every *.cpp of the folder's tests/.
# RESOURCE_LOCK names a resource (such as a fixed port) that the tests of
# this executable must not share with other tests running at the same time.
# TIMEOUT (seconds) replaces VELMORA_TEST_TIMEOUT for a folder whose tests
# are long by nature.
function(velmora_test_folder name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "RESOURCE_LOCK;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  velmora_test_framework_header(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gtest GTest::gtest_main GTest::gmock)
  velmora_warnings(${name})
  # The label is the executable's name, so that a build can run the tests of
  # some folders only (ctest -L).
  set(timeout ${VELMORA_TEST_TIMEOUT})
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set(properties ENVIRONMENT "VELMORA_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests" LABELS ${name} TIMEOUT ${timeout})
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # For tests that watch the machine's whole process list: nothing else runs
  # beside them.
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  # A suite named ...ChildProcess is the body of a process another test
  # starts and watches: on its own it has nothing to run.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*ChildProcess.*" PROPERTIES ${properties})
endfunction()
