# What `cmake --install` lays out under the prefix:
#
#   program/    the program directory: Velmora.exe, FB/, VADA/, VADA/IoDll/ as
#               built into ${VELMORA_PROGRAM_DIR}, with the project's shared
#               libraries beside Velmora.exe (component "program")
#   installer/  Velmora_Installer, wceload.exe and their shared libraries, and
#               Velmora/Velmora_<model>.CAB: packages of program/ (component
#               "installer")
#
# Installed files find the project's libraries relative to themselves
# ($ORIGIN), so either folder can be copied or moved anywhere; the build
# tree's own files keep the build tree's paths.

# Every target of a directory and its subdirectories.
function(velmora_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    velmora_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The project's shared libraries a target needs at run time, directly or
# through the static and object libraries it links.
function(velmora_shared_dependencies target out)
  set(seen ${target})
  set(queue ${target})
  set(shared)
  while(queue)
    list(POP_FRONT queue current)
    get_target_property(direct ${current} LINK_LIBRARIES)
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS direct interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" item "${item}")
      if(NOT TARGET "${item}")
        continue()
      endif()
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      get_target_property(imported ${item} IMPORTED)
      if(imported OR item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${item})
      list(APPEND queue ${item})
      get_target_property(type ${item} TYPE)
      if(type STREQUAL "SHARED_LIBRARY")
        list(APPEND shared ${item})
      endif()
    endforeach()
  endwhile()
  set(${out} ${shared} PARENT_SCOPE)
endfunction()

# "$ORIGIN" followed by one ".." per folder of `subdir`.
function(velmora_origin_of subdir out)
  set(origin "\$ORIGIN")
  if(subdir)
    string(REPLACE "/" ";" parts "${subdir}")
    foreach(part ${parts})
      string(APPEND origin "/..")
    endforeach()
  endif()
  set(${out} "${origin}" PARENT_SCOPE)
endfunction()

# Installs `targets` into `destination/<their folder below base>`, each
# finding its shared libraries in `destination` itself, where they go too.
function(velmora_install_folder destination component base)
  set(targets ${ARGN})
  set(libraries)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
    else()
      get_target_property(dir ${target} LIBRARY_OUTPUT_DIRECTORY)
    endif()
    if(NOT dir)
      get_target_property(dir ${target} BINARY_DIR)
    endif()
    file(RELATIVE_PATH subdir ${base} ${dir})
    velmora_shared_dependencies(${target} shared)
    if(shared)
      velmora_origin_of("${subdir}" origin)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "${origin}")
      list(APPEND libraries ${shared})
    endif()
    install(TARGETS ${target}
      RUNTIME DESTINATION ${destination}/${subdir} COMPONENT ${component}
      LIBRARY DESTINATION ${destination}/${subdir} COMPONENT ${component})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELMORA_INSTALLED_TARGETS ${targets})
  list(REMOVE_DUPLICATES libraries)
  foreach(library ${libraries})
    # A library needs its own libraries, which lie beside it.
    set_target_properties(${library} PROPERTIES INSTALL_RPATH "\$ORIGIN")
    install(TARGETS ${library} LIBRARY DESTINATION ${destination} COMPONENT ${component})
  endforeach()
endfunction()

# The program directory: whatever the build puts into ${VELMORA_PROGRAM_DIR}.
function(velmora_install_program)
  velmora_targets_below(${PROJECT_SOURCE_DIR} all)
  set(program_targets)
  foreach(target ${all})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
    elseif(type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
      get_target_property(dir ${target} LIBRARY_OUTPUT_DIRECTORY)
    else()
      continue()
    endif()
    string(FIND "${dir}/" "${VELMORA_PROGRAM_DIR}/" at)
    if(at EQUAL 0)
      list(APPEND program_targets ${target})
    endif()
  endforeach()
  velmora_install_folder(program program ${VELMORA_PROGRAM_DIR} ${program_targets})
  if(TARGET Velmora)
    # As in the build tree: "Velmora" beside "Velmora.exe".
    install(CODE "file(CREATE_LINK Velmora.exe \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/program/Velmora\" SYMBOLIC)"
      COMPONENT program)
  endif()
endfunction()

# The installer with the package installer beside it, and its packages.
function(velmora_install_installer)
  if(NOT TARGET Velmora_Installer OR NOT TARGET wceload)
    return()
  endif()
  velmora_install_folder(installer installer ${CMAKE_BINARY_DIR}/installer Velmora_Installer wceload)
  find_program(VELMORA_GCAB gcab)
  if(NOT VELMORA_GCAB)
    message(STATUS "gcab not found: the installer is installed without packages")
    return()
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/PackageProgram.cmake.in ${CMAKE_BINARY_DIR}/package_program.cmake @ONLY)
  install(SCRIPT ${CMAKE_BINARY_DIR}/package_program.cmake COMPONENT installer)
endfunction()
