# Warnings on everywhere, as errors in the project's own code.
add_library(zelvora_warnings INTERFACE)
if(MSVC)
  target_compile_options(zelvora_warnings INTERFACE /W4 /WX)
else()
  target_compile_options(zelvora_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
    -Wimplicit-fallthrough -Werror)
endif()
if(MINGW)
  # mingw-w64's GCC 12 reports std::optional<std::string> members as "may be
  # used uninitialized" after inlining (a known false positive the native GCC
  # does not give for the same code): kept visible, not fatal.
  target_compile_options(zelvora_warnings INTERFACE -Wno-error=maybe-uninitialized)
endif()
