# How the project's own targets are set up: warnings, and which headers each may see.

# Warnings and sanitizers for the project's own code only; dependencies keep their own flags,
# and nothing here reaches a program that links an installed library (see velmora_use_options).
add_library(velmora_options INTERFACE)
target_compile_options(velmora_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Werror)
if(VELMORA_SANITIZE OR VELMORA_FUZZ)
  set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # Coverage for libFuzzer in every library; only the targets in fuzz/ link its main.
  if(VELMORA_FUZZ)
    list(APPEND sanitizers -fsanitize=fuzzer-no-link)
  endif()
  target_compile_options(velmora_options INTERFACE ${sanitizers})
  target_link_options(velmora_options INTERFACE ${sanitizers})
endif()

# Gives `target` the project's options without making them part of what it exports: an
# installed library must not hand -Werror to the programs that use it.
function(velmora_use_options target)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:velmora_options>)
endfunction()

# Makes the headers of the folder `component` reachable as "component/name.h" to `target` and
# to whatever links it, and to nothing else: each folder gets an include root of its own in the
# build tree, holding only a link to that folder, so that a target sees the headers of what it
# links and not those of the rest of the tree.
function(velmora_headers target component)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${component})
  if(NOT EXISTS ${root}/${component})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${component} ${root}/${component} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  endif()
endfunction()

# Stops the build of `target`'s own sources where they include `header`, even though the
# header lies on the system's include path: `why` is the error they get.
function(velmora_forbid_header target header why)
  set(directory ${PROJECT_BINARY_DIR}/forbidden-headers/${target})
  file(CONFIGURE OUTPUT ${directory}/${header} CONTENT "#error \"${why}\"\n")
  target_include_directories(${target} BEFORE PRIVATE ${directory})
endfunction()

# Makes `target` a library that installs for other projects, as Velmora::`name`: its public
# headers are include/velmora/, and C++20 goes with it as a requirement of its users.
function(velmora_installed_library target name)
  add_library(Velmora::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} POSITION_INDEPENDENT_CODE ON)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  velmora_use_options(${target})
endfunction()
