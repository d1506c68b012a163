# The libraries the project is built on. Each is found once here, for every folder.

find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)

# A library found by its pkg-config file `module`, as the interface target `target`. Only the
# libraries to link and the -I directories are taken. The other compile flags of such files
# belong to the library's private dependencies (libzmq's list an -isystem of Kerberos'
# headers), which the project's code never includes, and CMake would split them between
# include directories and compile options differently from one configuration run to the next,
# so that every object that sees them would build again.
function(velmora_pkg_library target module)
  pkg_check_modules(${target} REQUIRED ${module})
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${${target}_LINK_LIBRARIES})
  target_include_directories(${target} SYSTEM INTERFACE ${${target}_INCLUDE_DIRS})
endfunction()

velmora_pkg_library(velmora_libzmq libzmq)
