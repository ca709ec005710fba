# libFuzzer targets: every *.cpp in a folder's fuzz/ becomes one target when
# ENABLE_FUZZ is on (clang only). Everything else is then built with coverage
# instrumentation so that the fuzzer sees inside the engine.
if(ENABLE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(velmora_fuzz_folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT ENABLE_FUZZ)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(fuzz_${name} ${src})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    velmora_warnings(fuzz_${name})
    set_property(GLOBAL APPEND PROPERTY VELMORA_FUZZ_TARGETS fuzz_${name})
  endforeach()
endfunction()
