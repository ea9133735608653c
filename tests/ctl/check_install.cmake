# `cmake --install` into a scratch prefix: zelvoractl, its manual page and its
# bash completion land where GNUInstallDirs puts them; the page names every
# command, and groff (where it is installed) reads it and zelvora-helper(8)
# without a warning and renders their examples whole.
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
foreach(expected ".TH ZELVORACTL 1" ".SH EXIT STATUS" "\\fBstart PATH [\\-\\-] [ARG]\\fR" "\\fBcheck FILE\\fR"
                 "\\fBversion\\fR" "\\fBlogs [\\-n N]" "systemctl start zelvora\\-helper" "sc.exe start"
                 "longest run of lines")
  string(FIND "${troff}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${page} lacks ${expected}")
  endif()
endforeach()

# Both pages are read by groff without a warning, and their examples render
# with every quotation mark (a quote inside a macro's argument would vanish).
set(service_page "${prefix}/${CMAKE_INSTALL_MANDIR}/man8/zelvora-helper.8")
find_program(GROFF groff)
if(GROFF)
  foreach(checked "${page}" "${service_page}")
    execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${checked}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0 OR NOT output STREQUAL "")
      message(FATAL_ERROR "groff finds fault with ${checked}:\n${output}")
    endif()
  endforeach()
  # Plain text: no overstriking, bold or underline.
  execute_process(COMMAND "${GROFF}" -man -Tascii -P-cbou "${service_page}" OUTPUT_VARIABLE shown ERROR_QUIET)
  string(REGEX REPLACE "[ \n]+" " " shown "${shown}")
  foreach(expected [[{"path": "...", "arg": "..."}]]
                   [[-d '{"path": "/usr/libexec/zelvora-helper/zelvora-helper-child", "arg": "hello"}']])
    string(FIND "${shown}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${service_page} does not show ${expected}:\n${shown}")
    endif()
  endforeach()
else()
  message(STATUS "groff is not installed: the pages' rendering is not checked")
endif()

file(REMOVE_RECURSE "${SCRATCH_DIR}")
