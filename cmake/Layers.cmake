# The layers of src/ and the one direction in which they may depend:
#
#   service -> control -> {hub, start_body} -> {platform, text}
#   ctl (the zelvoractl client) -> {platform, text}, and hub/ for the pinned
#   digest and the size of the log
#
# A layer may use the layers below it, with one exception: the service hosts
# reach the hub and the start body only through the control API (they may
# still use the platform and text helpers). Two checks hold the rule:
#  - includes: every file under src/<folder>/ may include "<other>/..." only
#    for the folders its layer may use, and nothing outside src/platform/ may
#    include a backend's own headers ("platform/linux/...", "platform/win32/...")
#    but a folder's own part for the same system (ctl/win32/ may use
#    platform/win32/);
#  - links: each library of a layer links only the libraries of the layers it
#    may use (zelvora_check_layer_links, called by the top-level CMakeLists
#    once every target exists).
# The include check runs when the project is configured and, as the test
# `layers`, with `cmake -DSOURCE_DIR=<src> -P cmake/Layers.cmake`.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# folder -> the folders its files may include from (itself included).
set(ZELVORA_LAYER_platform platform)
set(ZELVORA_LAYER_text text)
set(ZELVORA_LAYER_start_body start_body text)
set(ZELVORA_LAYER_hub hub platform text)
set(ZELVORA_LAYER_control control hub start_body platform text)
set(ZELVORA_LAYER_service service control platform text)
set(ZELVORA_LAYER_ctl ctl hub platform text)
set(ZELVORA_LAYER_FOLDERS platform text start_body hub control service ctl)

# library -> its folder. zelvora_accepted_digest is generated; its header
# lives in hub/.
set(ZELVORA_LIBRARY_FOLDER_zelvora_platform platform)
set(ZELVORA_LIBRARY_FOLDER_zelvora_text text)
set(ZELVORA_LIBRARY_FOLDER_zelvora_start_body start_body)
set(ZELVORA_LIBRARY_FOLDER_zelvora_accepted_digest hub)
set(ZELVORA_LIBRARY_FOLDER_zelvora_hub hub)
set(ZELVORA_LIBRARY_FOLDER_zelvora_control control)
set(ZELVORA_LIBRARY_FOLDER_zelvora_service_control service)
set(ZELVORA_LIBRARY_FOLDER_zelvora_service_body service)
set(ZELVORA_LIBRARY_FOLDER_zelvora_linux_host_core service)
set(ZELVORA_LIBRARY_FOLDER_zelvora_windows_host_core service)
set(ZELVORA_LIBRARY_FOLDER_zelvora_service_host service)
set(ZELVORA_LIBRARY_FOLDER_zelvora_ctl ctl)

# Fails with every include in `source_dir` (src/) that breaks the rule.
function(zelvora_check_layer_includes source_dir)
  set(violations "")
  foreach(folder IN LISTS ZELVORA_LAYER_FOLDERS)
    file(GLOB_RECURSE files "${source_dir}/${folder}/*.cpp" "${source_dir}/${folder}/*.hpp")
    foreach(file IN LISTS files)
      file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
        if(NOT included MATCHES "/")
          continue()  # a file beside it
        endif()
        string(REGEX REPLACE "/.*$" "" included_folder "${included}")
        if(NOT included_folder IN_LIST ZELVORA_LAYER_FOLDERS)
          continue()  # not one of src/'s layers
        endif()
        # A backend's header, and the system its folder is for ("" for all).
        set(backend "")
        if(included MATCHES "^platform/(linux|win32)/")
          set(backend "${CMAKE_MATCH_1}")
        endif()
        set(file_system "")
        if(file MATCHES "/src/${folder}/(.+/)?(linux|win32)/")
          set(file_system "${CMAKE_MATCH_2}")
        endif()
        if(NOT included_folder IN_LIST ZELVORA_LAYER_${folder})
          list(APPEND violations "${file}: ${folder}/ may not use ${included_folder}/ (\"${included}\")")
        elseif(backend AND NOT folder STREQUAL "platform" AND NOT backend STREQUAL file_system)
          list(APPEND violations "${file}: only the platform may use its backends' headers (\"${included}\")")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Layer rule broken (see cmake/Layers.cmake):\n  ${text}")
  endif()
endfunction()

# Fails when a library links a project library of a layer it may not use.
function(zelvora_check_layer_links)
  set(violations "")
  get_cmake_property(variables VARIABLES)
  list(FILTER variables INCLUDE REGEX "^ZELVORA_LIBRARY_FOLDER_")
  foreach(variable IN LISTS variables)
    string(REPLACE "ZELVORA_LIBRARY_FOLDER_" "" library "${variable}")
    if(NOT TARGET ${library})
      continue()  # the other host's libraries
    endif()
    set(folder "${${variable}}")
    get_target_property(links ${library} LINK_LIBRARIES)
    get_target_property(interface_links ${library} INTERFACE_LINK_LIBRARIES)
    foreach(linked IN LISTS links interface_links)
      if(DEFINED ZELVORA_LIBRARY_FOLDER_${linked})
        set(linked_folder "${ZELVORA_LIBRARY_FOLDER_${linked}}")
        if(NOT linked_folder IN_LIST ZELVORA_LAYER_${folder})
          list(APPEND violations "${library} (${folder}/) may not link ${linked} (${linked_folder}/)")
        endif()
      endif()
    endforeach()
  endforeach()
  if(violations)
    list(REMOVE_DUPLICATES violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Layer rule broken (see cmake/Layers.cmake):\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  zelvora_check_layer_includes("${SOURCE_DIR}")
endif()
