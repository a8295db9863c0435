# Fails when a file of src/ includes what its layer may not (ARCHITECTURE.md):
# - framework: a file outside the framework layer (src/platform/) includes a
#   framework header, except the application's start including the frame's
#   one backend-free interface. The core then never depends on the frame, and
#   nothing but the start links the window system.
# - helpers: a file of src/util/ includes a header of src/ outside src/util/.
#   Helpers sit below every module, so any module may use them.
# - dispatcher: the dispatcher (src/lib.*) includes a header of src/ other than
#   a helper, app.h and logger.h. Every module depends on it, so it depends on
#   no module.
# - registry: a file of src/ other than the registry itself and the
#   application's start includes the command registry (command_registry.h),
#   which includes every module that registers commands.
# - start: a file of src/ other than the executable includes the application's
#   start (app_start.h), which includes the whole application.
# - executable: the executable (src/main.cpp) includes anything but
#   app_start.h: it only hands over to the start.
# - toolkit: a file of src/ other than the GTK backend
#   (src/platform/gtk_backend.cpp) includes a GTK or WebKit header.
#   include(cmake/check_layers.cmake)                      (at configure: all)
#   cmake -DSOURCE_DIR=<repo> [-DLAYER_CHECKS=<check>;...] -P cmake/check_layers.cmake
if(NOT SOURCE_DIR)
  set(SOURCE_DIR "${CMAKE_SOURCE_DIR}")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
set(all_layer_checks framework helpers dispatcher registry start executable toolkit)
if(NOT LAYER_CHECKS)
  set(LAYER_CHECKS ${all_layer_checks})
endif()
foreach(check IN LISTS LAYER_CHECKS)
  list(FIND all_layer_checks "${check}" known)
  if(known EQUAL -1)
    message(FATAL_ERROR "Unknown layer check ${check}; the checks are: ${all_layer_checks}")
  endif()
endforeach()
foreach(check IN LISTS all_layer_checks)
  list(FIND LAYER_CHECKS ${check} check_${check})
endforeach()
set(include_regex "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">]")

# Reads one include line of file (a path in SOURCE_DIR) into <prefix>_header
# (the name as written), <prefix>_target (the file of src/ it names, looked
# for beside the file first and then in src/ as the compiler does; empty when
# there is none) and <prefix>_own (whether it is the project's header: quoted,
# or naming a file of src/; a quoted name without a file is the project's all
# the same, so that a missing header is not taken for a third party's).
function(layers_read_include file line prefix)
  string(REGEX REPLACE "${include_regex}.*$" "\\1" delimiter "${line}")
  string(REGEX REPLACE "${include_regex}.*$" "\\2" header "${line}")
  get_filename_component(dir "${file}" DIRECTORY)
  set(target "")
  foreach(candidate "${dir}/${header}" "src/${header}")
    cmake_path(NORMAL_PATH candidate)
    if(NOT target AND candidate MATCHES "^src/" AND EXISTS "${SOURCE_DIR}/${candidate}")
      set(target "${candidate}")
    endif()
  endforeach()
  set(own FALSE)
  if(delimiter STREQUAL "\"" OR target)
    set(own TRUE)
  endif()
  set(${prefix}_header "${header}" PARENT_SCOPE)
  set(${prefix}_target "${target}" PARENT_SCOPE)
  set(${prefix}_own ${own} PARENT_SCOPE)
endfunction()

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

if(NOT check_dispatcher EQUAL -1)
  set(faults "")
  foreach(file IN LISTS layer_files)
    if(NOT file MATCHES "^src/lib\\.(cpp|h)$")
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "${include_regex}")
    foreach(line IN LISTS includes)
      layers_read_include("${file}" "${line}" inc)
      if(NOT inc_own OR inc_target MATCHES "^src/util/" OR inc_target MATCHES "^src/(app|logger|lib)\\.h$")
        continue()
      endif()
      string(APPEND faults "\n  ${file} includes ${inc_header}")
    endforeach()
  endforeach()
  if(faults)
    string(APPEND messages "The dispatcher (src/lib.*) may include only helpers, app.h and logger.h:${faults}\n")
  endif()
endif()

# A rule that only the given files of src/ include header_file: each other
# file that includes it is a fault, named under the heading.
function(layers_only_included_by check header_file allowed heading)
  if(check_${check} EQUAL -1)
    return()
  endif()
  set(faults "")
  foreach(file IN LISTS layer_files)
    list(FIND allowed "${file}" at)
    if(NOT at EQUAL -1)
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "${include_regex}")
    foreach(line IN LISTS includes)
      layers_read_include("${file}" "${line}" inc)
      if(inc_target STREQUAL header_file)
        string(APPEND faults "\n  ${file} includes ${inc_header}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    set(messages "${messages}${heading}:${faults}\n" PARENT_SCOPE)
  endif()
endfunction()

layers_only_included_by(registry src/command_registry.h "src/command_registry.h;src/command_registry.cpp;src/app_start.cpp"
  "The command registry (src/command_registry.h), which includes every module that registers commands, included outside the application's start (src/app_start.cpp)")
layers_only_included_by(start src/app_start.h "src/app_start.h;src/app_start.cpp;src/main.cpp"
  "The application's start (src/app_start.h) included outside the executable (src/main.cpp)")

if(NOT check_executable EQUAL -1 AND EXISTS "${SOURCE_DIR}/src/main.cpp")
  set(faults "")
  file(STRINGS "${SOURCE_DIR}/src/main.cpp" includes REGEX "${include_regex}")
  foreach(line IN LISTS includes)
    layers_read_include(src/main.cpp "${line}" inc)
    if(NOT inc_target STREQUAL "src/app_start.h")
      string(APPEND faults "\n  src/main.cpp includes ${inc_header}")
    endif()
  endforeach()
  if(faults)
    string(APPEND messages "The executable (src/main.cpp) may include only app_start.h:${faults}\n")
  endif()
endif()

if(NOT check_toolkit EQUAL -1)
  set(faults "")
  foreach(file IN LISTS layer_files)
    if(file STREQUAL "src/platform/gtk_backend.cpp")
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "${include_regex}")
    foreach(line IN LISTS includes)
      layers_read_include("${file}" "${line}" inc)
      if(inc_header MATCHES "^(gtk|gdk|webkit2|webkit|jsc|JavaScriptCore)/")
        string(APPEND faults "\n  ${file} includes ${inc_header}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    string(APPEND messages "GTK and WebKit headers included outside the GTK backend (src/platform/gtk_backend.cpp):${faults}\n")
  endif()
endif()

if(messages)
  message(FATAL_ERROR "${messages}")
endif()
