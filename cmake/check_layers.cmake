# Fails when a file of src/ outside the framework layer (src/platform/)
# includes a framework header, except the application's start including the
# frame's one backend-free interface. The core then never depends on the
# frame, and nothing but the start links the window system.
#   include(cmake/check_layers.cmake)                      (at configure)
#   cmake -DSOURCE_DIR=<repo> -P cmake/check_layers.cmake  (as a test)
if(NOT SOURCE_DIR)
  set(SOURCE_DIR "${CMAKE_SOURCE_DIR}")
endif()
set(allowed "src/app_start.cpp:platform/app_frame.h")

file(GLOB_RECURSE layer_files RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
set(faults "")
foreach(file IN LISTS layer_files)
  if(file MATCHES "^src/platform/")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]platform/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
    list(FIND allowed "${file}:${header}" at)
    if(at EQUAL -1)
      string(APPEND faults "\n  ${file} includes ${header}")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Framework headers included outside src/platform/:${faults}\n"
    "Only the application's start (src/app_start.cpp) includes platform/app_frame.h.")
endif()
