# `cmake --install` into a scratch prefix: the service, the demo child, the
# man page and the systemd units land there, the service unit starts the
# installed service and takes its listeners from the socket unit, which holds
# both loopback addresses, and systemd accepts both units (checked with systemd-analyze;
# scripts/bootstrap installs it, and without it the test reports itself
# skipped, as the unit went unchecked).
# Inputs: BUILD_DIR, SCRATCH_DIR.
cmake_minimum_required(VERSION 3.25)  # today's list policies in script mode
file(REMOVE_RECURSE "${SCRATCH_DIR}")
set(prefix "${SCRATCH_DIR}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(executable "${prefix}/sbin/zelvora-helper")
set(unit "${prefix}/lib/systemd/system/zelvora-helper.service")
set(socket_unit "${prefix}/lib/systemd/system/zelvora-helper.socket")
foreach(file "${executable}" "${unit}" "${socket_unit}" "${prefix}/libexec/zelvora-helper/zelvora-helper-child"
        "${prefix}/share/man/man8/zelvora-helper.8")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

function(expect_lines file)
  file(STRINGS "${file}" lines)
  foreach(expected IN LISTS ARGN)
    list(FIND lines "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${file} lacks the line ${expected}")
    endif()
  endforeach()
endfunction()
expect_lines("${unit}" "ExecStart=${executable}" "Type=notify" "KillMode=process" "Restart=on-failure"
             "Requires=zelvora-helper.socket" "After=zelvora-helper.socket")
expect_lines("${socket_unit}" "ListenStream=127.0.0.1:47890" "ListenStream=[::1]:47890" "BindIPv6Only=ipv6-only"
             "FileDescriptorName=control" "WantedBy=sockets.target")

find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  # --man=no: the unit names its man page, which is not installed system-wide here.
  execute_process(COMMAND "${SYSTEMD_ANALYZE}" verify --man=no "${unit}" "${socket_unit}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "systemd-analyze verify rejects the units:\n${output}")
  endif()
  message(STATUS "systemd-analyze verify: units accepted")
else()
  message(STATUS "SKIPPED: systemd-analyze not installed, the unit was not verified")
endif()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
