# Fails when a file of src/ includes what its layer may not (ARCHITECTURE.md):
# - framework: a file outside the framework layer (src/platform/) includes a
#   framework header, except the application's start including the frame's
#   one backend-free interface. The core then never depends on the frame, and
#   nothing but the start links the window system.
# - helpers: a file of src/util/ includes a header of src/ outside src/util/.
#   Helpers sit below every module, so any module may use them.
#   include(cmake/check_layers.cmake)                      (at configure: both)
#   cmake -DSOURCE_DIR=<repo> [-DLAYER_CHECKS=framework|helpers] -P cmake/check_layers.cmake
if(NOT SOURCE_DIR)
  set(SOURCE_DIR "${CMAKE_SOURCE_DIR}")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
if(NOT LAYER_CHECKS)
  set(LAYER_CHECKS framework helpers)
endif()
list(FIND LAYER_CHECKS framework check_framework)
list(FIND LAYER_CHECKS helpers check_helpers)
set(include_regex "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">]")

file(GLOB_RECURSE layer_files RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
set(messages "")

if(NOT check_framework EQUAL -1)
  set(allowed "src/app_start.cpp:platform/app_frame.h")
  set(faults "")
  foreach(file IN LISTS layer_files)
    if(file MATCHES "^src/platform/")
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]platform/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "${include_regex}.*$" "\\2" header "${line}")
      list(FIND allowed "${file}:${header}" at)
      if(at EQUAL -1)
        string(APPEND faults "\n  ${file} includes ${header}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    string(APPEND messages "Framework headers included outside src/platform/:${faults}\n"
      "Only the application's start (src/app_start.cpp) includes platform/app_frame.h.\n")
  endif()
endif()

if(NOT check_helpers EQUAL -1)
  set(faults "")
  foreach(file IN LISTS layer_files)
    if(NOT file MATCHES "^src/util/")
      continue()
    endif()
    get_filename_component(dir "${file}" DIRECTORY)
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "${include_regex}")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "${include_regex}.*$" "\\1" delimiter "${line}")
      string(REGEX REPLACE "${include_regex}.*$" "\\2" header "${line}")
      # A quoted include is the project's own: it must be a helper, named from
      # src/ ("util/x.h") or beside the file ("x.h"). An angle include is the
      # standard library or a third party's, unless it names a file of src/.
      set(helper FALSE)
      foreach(candidate "src/${header}" "${dir}/${header}")
        cmake_path(NORMAL_PATH candidate)
        if(candidate MATCHES "^src/util/" AND EXISTS "${SOURCE_DIR}/${candidate}")
          set(helper TRUE)
        endif()
      endforeach()
      if(helper)
        continue()
      endif()
      if(delimiter STREQUAL "\"" OR EXISTS "${SOURCE_DIR}/src/${header}")
        string(APPEND faults "\n  ${file} includes ${header}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    string(APPEND messages "Helpers (src/util/) include more than the standard library, third-party headers "
      "and other helpers:${faults}\n")
  endif()
endif()

if(messages)
  message(FATAL_ERROR "${messages}")
endif()
