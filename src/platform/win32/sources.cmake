# Mirrored by linux/sources.cmake file for file (checked_file ... terminate);
# caller_rules, command_line, event_report, file_version, local_path,
# security_descriptor_rule, tcp_table and win32_text are this backend's own.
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
  ${CMAKE_CURRENT_LIST_DIR}/process_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequential_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trusted_location.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caller_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/security_descriptor_rule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_text.cpp
)
set(ZELVORA_PLATFORM_LIBRARIES ws2_32 mswsock bcrypt advapi32 iphlpapi)
