# Install-time step: writes the systemd service unit with the installed
# executable's path, so `cmake --install --prefix P` points the unit at P,
# and copies the socket unit beside it.
# Set beforehand: ZELVORA_UNIT_TEMPLATE, ZELVORA_SOCKET_UNIT, ZELVORA_SBINDIR,
# ZELVORA_UNIT_DIR.
function(zelvora_absolute out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

zelvora_absolute(sbindir "${ZELVORA_SBINDIR}")
zelvora_absolute(unit_dir "${ZELVORA_UNIT_DIR}")
set(ZELVORA_EXECUTABLE "${sbindir}/zelvora-helper")
set(unit "$ENV{DESTDIR}${unit_dir}/zelvora-helper.service")
message(STATUS "Installing: ${unit}")
configure_file("${ZELVORA_UNIT_TEMPLATE}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
set(socket_unit "$ENV{DESTDIR}${unit_dir}/zelvora-helper.socket")
message(STATUS "Installing: ${socket_unit}")
configure_file("${ZELVORA_SOCKET_UNIT}" "${socket_unit}" COPYONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${socket_unit}")
