# The libraries the project is built on. Each is found once here, for every folder.

find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)

# A library found by its pkg-config file `module`, as the interface target `target`: the
# libraries to link, and the directory its own headers are installed in. The compile flags
# such files list belong mostly to the library's private dependencies (libzmq's name the
# headers of Kerberos, PGM and libxml2), which the project's code never includes; and CMake
# reads them differently on a first configuration run than on the runs after it, so that taking
# them made the second build compile nearly every object again.
function(velmora_pkg_library target module)
  pkg_check_modules(${target} REQUIRED ${module})
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${${target}_LINK_LIBRARIES})
  target_include_directories(${target} SYSTEM INTERFACE ${${target}_INCLUDEDIR})
endfunction()

velmora_pkg_library(velmora_libzmq libzmq)
