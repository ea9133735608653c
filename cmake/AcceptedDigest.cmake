# The one SHA-256 digest the service launches, fixed at build time.
#   -DZELVORA_ACCEPTED_SHA256=<64 lower-case hex digits>  pins a real program;
#   left empty, the digest of the project's own helper child is used, computed
#   when that program has been built, so a fresh build can launch something.
# Every configure records the choice in a file that changes only when the
# choice does; the generated source depends on it, so switching the pin (or
# back to the default) in an existing build directory rewrites the digest.
# The digest also lands in generated/accepted_digest.txt for the packages.
set(ZELVORA_ACCEPTED_SHA256 "" CACHE STRING
    "SHA-256 (64 lower-case hex digits) of the one program the service may launch; empty: the helper child")

if(NOT ZELVORA_ACCEPTED_SHA256 STREQUAL "")
  if(NOT ZELVORA_ACCEPTED_SHA256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "ZELVORA_ACCEPTED_SHA256 must be 64 lower-case hexadecimal characters (0-9, a-f); got \"${ZELVORA_ACCEPTED_SHA256}\"")
  endif()
  string(LENGTH "${ZELVORA_ACCEPTED_SHA256}" digest_length)
  if(NOT digest_length EQUAL 64)
    message(FATAL_ERROR "ZELVORA_ACCEPTED_SHA256 must be 64 lower-case hexadecimal characters; got ${digest_length}")
  endif()
endif()

set(generated_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
set(accepted_digest_cpp "${generated_dir}/accepted_digest.cpp")
set(accepted_digest_txt "${generated_dir}/accepted_digest.txt")
set(accepted_digest_choice "${generated_dir}/accepted_digest_choice.txt")
# file(CONFIGURE) leaves the file (and its time stamp) alone when the content is the same.
file(CONFIGURE OUTPUT "${accepted_digest_choice}" CONTENT "${ZELVORA_ACCEPTED_SHA256}\n" @ONLY)

if(ZELVORA_ACCEPTED_SHA256 STREQUAL "")
  set(digest_source -DPROGRAM=$<TARGET_FILE:zelvora-helper-child>)
  set(digest_depends zelvora-helper-child)
  set(digest_comment "Accepting the helper child's SHA-256 digest")
else()
  set(digest_source -DDIGEST=${ZELVORA_ACCEPTED_SHA256})
  set(digest_depends)
  set(digest_comment "Accepting the pinned SHA-256 digest ${ZELVORA_ACCEPTED_SHA256}")
endif()
add_custom_command(
  OUTPUT "${accepted_digest_cpp}" "${accepted_digest_txt}"
  COMMAND "${CMAKE_COMMAND}" ${digest_source} -DOUTPUT=${accepted_digest_cpp} -DTEXT_OUTPUT=${accepted_digest_txt}
          -P "${CMAKE_CURRENT_LIST_DIR}/WriteAcceptedDigest.cmake"
  DEPENDS ${digest_depends} "${accepted_digest_choice}" "${CMAKE_CURRENT_LIST_DIR}/WriteAcceptedDigest.cmake"
  COMMENT "${digest_comment}"
  VERBATIM)

add_library(zelvora_accepted_digest STATIC "${accepted_digest_cpp}")
target_include_directories(zelvora_accepted_digest PUBLIC "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(zelvora_accepted_digest PRIVATE zelvora_warnings)
