# Mirrored by win32/sources.cmake file for file (checked_file ... terminate);
# child_exec, descriptors, open_file_limit, sealed_copy, caller_rules and
# socket_diag are this backend's own.
set(ZELVORA_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/caller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checked_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/end_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/end_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/low_priority.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequential_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trusted_location.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_exec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descriptors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/open_file_limit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sealed_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caller_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_diag.cpp
)
set(ZELVORA_PLATFORM_LIBRARIES OpenSSL::Crypto)
# The cloned child runs on the parent's memory before exec: sanitizer
# bookkeeping there would corrupt the parent's.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/child_exec.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
