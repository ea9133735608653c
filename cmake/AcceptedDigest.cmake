# The one SHA-256 digest the service launches, fixed at build time.
#   -DZELVORA_ACCEPTED_SHA256=<64 lower-case hex digits>  pins a real program;
#   left empty, the digest of the project's own helper child is used, computed
#   when that program has been built, so a fresh build can launch something.
set(ZELVORA_ACCEPTED_SHA256 "" CACHE STRING
    "SHA-256 (64 lower-case hex digits) of the one program the service may launch; empty: the helper child")

set(accepted_digest_cpp "${CMAKE_CURRENT_BINARY_DIR}/generated/accepted_digest.cpp")
if(ZELVORA_ACCEPTED_SHA256 STREQUAL "")
  add_custom_command(
    OUTPUT "${accepted_digest_cpp}"
    COMMAND "${CMAKE_COMMAND}" -DPROGRAM=$<TARGET_FILE:zelvora-helper-child>
            -DOUTPUT=${accepted_digest_cpp}
            -P "${CMAKE_CURRENT_LIST_DIR}/WriteAcceptedDigest.cmake"
    DEPENDS zelvora-helper-child "${CMAKE_CURRENT_LIST_DIR}/WriteAcceptedDigest.cmake"
    COMMENT "Accepting the helper child's SHA-256 digest"
    VERBATIM)
else()
  if(NOT ZELVORA_ACCEPTED_SHA256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "ZELVORA_ACCEPTED_SHA256 must be 64 lower-case hexadecimal characters (0-9, a-f); got \"${ZELVORA_ACCEPTED_SHA256}\"")
  endif()
  string(LENGTH "${ZELVORA_ACCEPTED_SHA256}" digest_length)
  if(NOT digest_length EQUAL 64)
    message(FATAL_ERROR "ZELVORA_ACCEPTED_SHA256 must be 64 lower-case hexadecimal characters; got ${digest_length}")
  endif()
  set(DIGEST "${ZELVORA_ACCEPTED_SHA256}")
  set(OUTPUT "${accepted_digest_cpp}")
  include("${CMAKE_CURRENT_LIST_DIR}/WriteAcceptedDigest.cmake")
endif()

add_library(zelvora_accepted_digest STATIC "${accepted_digest_cpp}")
target_include_directories(zelvora_accepted_digest PUBLIC "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(zelvora_accepted_digest PRIVATE zelvora_warnings)
