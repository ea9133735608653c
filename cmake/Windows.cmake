# Settings for the Windows build (mingw-w64 cross build, see the windows preset).
# Windows 10 API level; Unicode Win32 calls; windows.h without min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio's select-based reactor instead of I/O completion ports. The control
# server waits for a listening socket to become readable and then accepts;
# with completion ports Asio waits for readability on a stream socket with a
# zero-byte receive, which a listening socket never completes, so no
# connection would ever be accepted.
add_compile_definitions(BOOST_ASIO_DISABLE_IOCP)
# One self-contained executable each: the C++ runtime, libgcc and winpthreads
# are linked in, so no mingw DLL has to travel with the service.
add_link_options(-static)
# The executable's VERSIONINFO resource is compiled with windres.
enable_language(RC)
