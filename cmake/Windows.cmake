# Settings for the Windows build (mingw-w64 cross build, see the windows preset).
# Windows 10 API level; Unicode Win32 calls; windows.h without min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# One self-contained executable each: the C++ runtime, libgcc and winpthreads
# are linked in, so no mingw DLL has to travel with the service.
add_link_options(-static)
# GCC 12 reports a null dereference inside Boost.Asio's executor comparison
# once it is inlined at -O2 and above (a false positive in a system header
# that -isystem cannot hide after inlining).
target_compile_options(zelvora_warnings INTERFACE -Wno-null-dereference)
