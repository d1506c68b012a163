# Debian packages, made by `cpack -G DEB` in the build directory:
#   velmora          the service, velmora-cli, velmora-gateway, velmora-node, their manual pages
#                    and the systemd units, with maintainer scripts for the units
#   libvelmora-dev   the client library with its headers, CMake package and pkg-config file
# Their dependencies on shared libraries are computed by dpkg-shlibdeps.

set(VELMORA_PACKAGE_MAINTAINER "The Velmora developers <developers@velmora.invalid>" CACHE STRING
  "The Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELMORA_PACKAGE_MAINTAINER})
# Each package's own description below begins with its synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME velmora)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION database)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "SQLite databases over a ZeroMQ request-reply socket
velmora is a small, long-running service that lets other programs use the
SQLite database files of its host over a ZeroMQ request-reply socket on TCP
port 3000: one text request in, exactly one JSON reply out.
.
This package holds the service, its command-line client velmora-cli, the
gateway velmora-gateway, which gives clients whose CURVE keys it lists
encrypted and authenticated access, velmora-node, which serves the same
protocol from every host of a cluster that replicates the databases, so that
losing a host loses nothing acknowledged, and systemd units that run each as
a user of its own.")

# The systemd units of the velmora package, each UNIT:PROGRAM, the unit going in with its program:
# its maintainer scripts (deploy/maintainer/) look after each as dh_installsystemd's would, and a
# template (NAME@.service) through its instances.
set(VELMORA_PACKAGE_UNITS
  velmora.service:velmora
  velmora-gateway.service:velmora-gateway
  velmora-node@.service:velmora-node)
set(VELMORA_PACKAGE_UNIT_LIST)
foreach(entry ${VELMORA_PACKAGE_UNITS})
  string(REPLACE ":" ";" fields ${entry})
  list(GET fields 0 unit)
  list(GET fields 1 program)
  if(TARGET ${program})
    list(APPEND VELMORA_PACKAGE_UNIT_LIST ${unit})
  endif()
endforeach()
# What systemd runs of them, for the scripts' stop and restart: a template (NAME@.service) runs
# as instances, NAME@INSTANCE.service, which the pattern NAME@*.service stands for.
list(TRANSFORM VELMORA_PACKAGE_UNIT_LIST REPLACE "@\\.service$" "@*.service"
  OUTPUT_VARIABLE VELMORA_PACKAGE_RUNNING_UNITS)
list(JOIN VELMORA_PACKAGE_UNIT_LIST " " VELMORA_PACKAGE_UNIT_LIST)
list(JOIN VELMORA_PACKAGE_RUNNING_UNITS " " VELMORA_PACKAGE_RUNNING_UNITS)
set(scripts)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/maintainer/${script}.in
    ${PROJECT_BINARY_DIR}/package-scripts/${script} @ONLY)
  list(APPEND scripts ${PROJECT_BINARY_DIR}/package-scripts/${script})
endforeach()
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${scripts})
# Maintainer scripts executable and every other control file 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# deb-systemd-helper and deb-systemd-invoke, which the scripts call; try-restart came with 1.47.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "init-system-helpers (>= 1.47)")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelmora-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The library is static: a program built with it needs libzmq and cppzmq's headers, which the
# public header velmora/client.h includes.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzmq3-dev, cppzmq-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library of the velmora service (development files)
velmora is a small, long-running service that lets other programs use the
SQLite database files of its host over a ZeroMQ request-reply socket.
.
This package holds its C++20 client library: typed requests that refuse what
the protocol cannot carry, replies read into values, and a connection with a
time limit; find_package(Velmora) gives the target Velmora::client, and
pkg-config knows it as velmora.")

# Every package carries the copyright file and a changelog, as Debian's policy asks.
set(VELMORA_PACKAGE_DOCS ${PROJECT_BINARY_DIR}/package-docs)
file(MAKE_DIRECTORY ${VELMORA_PACKAGE_DOCS})
execute_process(
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/deploy/changelog
  OUTPUT_FILE ${VELMORA_PACKAGE_DOCS}/changelog.gz
  RESULT_VARIABLE VELMORA_GZIP_RESULT)
if(NOT VELMORA_GZIP_RESULT EQUAL 0)
  message(FATAL_ERROR "gzip could not compress deploy/changelog")
endif()

foreach(component service dev)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/copyright ${VELMORA_PACKAGE_DOCS}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component})
endforeach()

include(CPack)
