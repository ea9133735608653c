# The one SHA-256 digest the service launches, fixed at build time.
#   -DZELVORA_ACCEPTED_SHA256=<64 lower-case hex digits>  pins a real program;
#   left empty, the digest of the demo child (tools/helper_child) is used,
#   computed when that program has been built, so a fresh build can launch it.
# Every configure records the choice in a file that changes only when the
# choice does; the generated source depends on it, so switching the pin (or
# back to the default) in an existing build directory rewrites the digest.
# The digest also lands in generated/accepted_digest.txt for the packages.
set(ZELVORA_ACCEPTED_SHA256 "" CACHE STRING
    "SHA-256 (64 lower-case hex digits) of the one program the service may launch; empty: the demo child")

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

# zelvora_write_accepted_digest(<cpp> <txt> PROGRAM <target> | DIGEST <hex> [DEPENDS <file>...]):
# a build step that writes the translation unit defining accepted_digest, and
# the digest alone to <txt>, from the built <target>'s file or the given digest.
set(ZELVORA_WRITE_ACCEPTED_DIGEST "${CMAKE_CURRENT_LIST_DIR}/WriteAcceptedDigest.cmake")
function(zelvora_write_accepted_digest cpp txt)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PROGRAM;DIGEST" "DEPENDS")
  if(arg_PROGRAM)
    set(source -DPROGRAM=$<TARGET_FILE:${arg_PROGRAM}>)
    set(comment "Accepting the SHA-256 digest of ${arg_PROGRAM}")
  else()
    set(source -DDIGEST=${arg_DIGEST})
    set(comment "Accepting the pinned SHA-256 digest ${arg_DIGEST}")
  endif()
  add_custom_command(
    OUTPUT "${cpp}" "${txt}"
    COMMAND "${CMAKE_COMMAND}" ${source} -DOUTPUT=${cpp} -DTEXT_OUTPUT=${txt} -P "${ZELVORA_WRITE_ACCEPTED_DIGEST}"
    DEPENDS ${arg_PROGRAM} ${arg_DEPENDS} "${ZELVORA_WRITE_ACCEPTED_DIGEST}"
    COMMENT "${comment}"
    VERBATIM)
endfunction()

if(ZELVORA_ACCEPTED_SHA256 STREQUAL "")
  set(digest_source PROGRAM zelvora-demo-child)
else()
  set(digest_source DIGEST ${ZELVORA_ACCEPTED_SHA256})
endif()
zelvora_write_accepted_digest("${accepted_digest_cpp}" "${accepted_digest_txt}" ${digest_source}
                              DEPENDS "${accepted_digest_choice}")

add_library(zelvora_accepted_digest STATIC "${accepted_digest_cpp}")
target_include_directories(zelvora_accepted_digest PUBLIC "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(zelvora_accepted_digest PRIVATE zelvora_warnings)
