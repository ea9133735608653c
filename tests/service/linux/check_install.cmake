# `cmake --install` into a scratch prefix: the service, the demo child, the
# man page and the systemd unit land there, the unit starts the installed
# service, and systemd accepts the unit (checked with systemd-analyze;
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
foreach(file "${executable}" "${unit}" "${prefix}/libexec/zelvora-helper/zelvora-helper-child"
        "${prefix}/share/man/man8/zelvora-helper.8")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

file(STRINGS "${unit}" lines)
foreach(expected "ExecStart=${executable}" "Type=notify" "KillMode=process" "Restart=on-failure")
  list(FIND lines "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${unit} lacks the line ${expected}")
  endif()
endforeach()

find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  # --man=no: the unit names its man page, which is not installed system-wide here.
  execute_process(COMMAND "${SYSTEMD_ANALYZE}" verify --man=no "${unit}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "systemd-analyze verify rejects the unit:\n${output}")
  endif()
  message(STATUS "systemd-analyze verify: unit accepted")
else()
  message(STATUS "SKIPPED: systemd-analyze not installed, the unit was not verified")
endif()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
