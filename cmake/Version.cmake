# The release version: project(... VERSION) in the top-level CMakeLists.txt is
# the one place it is written. scripts/package reads it from there for the
# Debian package and the MSI; the Windows executable carries it in its
# VERSIONINFO resource. ZELVORA_VERSION_OVERRIDE exists for the package tests,
# which build an older release of the same sources to upgrade from.
set(ZELVORA_VERSION_OVERRIDE "" CACHE STRING
    "Version stamped into the build instead of the project version (x.y.z); empty: the project version")
if(ZELVORA_VERSION_OVERRIDE STREQUAL "")
  set(ZELVORA_VERSION "${PROJECT_VERSION}")
else()
  set(ZELVORA_VERSION "${ZELVORA_VERSION_OVERRIDE}")
endif()
if(NOT ZELVORA_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "the version must be x.y.z with decimal numbers; got \"${ZELVORA_VERSION}\"")
endif()
set(ZELVORA_VERSION_MAJOR "${CMAKE_MATCH_1}")
set(ZELVORA_VERSION_MINOR "${CMAKE_MATCH_2}")
set(ZELVORA_VERSION_PATCH "${CMAKE_MATCH_3}")
