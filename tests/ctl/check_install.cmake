# `cmake --install` into a scratch prefix: zelvoractl, its manual page and its
# bash completion land where GNUInstallDirs puts them; the page is read by
# groff without a warning (where groff is installed) and names every command.
# Inputs: BUILD_DIR, SCRATCH_DIR.
file(REMOVE_RECURSE "${SCRATCH_DIR}")
set(prefix "${SCRATCH_DIR}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

include(GNUInstallDirs)
set(executable "${prefix}/${CMAKE_INSTALL_BINDIR}/zelvoractl")
set(page "${prefix}/${CMAKE_INSTALL_MANDIR}/man1/zelvoractl.1")
set(completion "${prefix}/${CMAKE_INSTALL_DATADIR}/bash-completion/completions/zelvoractl")
foreach(file "${executable}" "${page}" "${completion}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

file(READ "${page}" troff)
foreach(expected ".TH ZELVORACTL 1" ".SH EXIT STATUS" "\\fBstart PATH [ARG]\\fR" "\\fBcheck FILE\\fR"
                 "systemctl start zelvora\\-helper" "longest run of lines")
  string(FIND "${troff}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${page} lacks ${expected}")
  endif()
endforeach()

find_program(GROFF groff)
if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${page}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "groff finds fault with the page:\n${output}")
  endif()
endif()

file(REMOVE_RECURSE "${SCRATCH_DIR}")
