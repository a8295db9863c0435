# Fails when a file of src/ includes what its layer may not (ARCHITECTURE.md):
# - framework: a file outside the framework layer (src/platform/) includes a
#   framework header, except the application's start including the frame's
#   one backend-free interface. The core then never depends on the frame, and
#   nothing but the start links the window system.
# - helpers: a file of src/util/ includes a header of src/ outside src/util/.
#   Helpers sit below every module, so any module may use them.
# - dispatcher: the dispatcher (src/dispatcher.*, with its arguments and
#   replies, src/args.* and src/reply.*) includes a header of src/ other than
#   a helper, app.h, logger.h and its own. Every module depends on it, so it depends on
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

# One rule, when it is among LAYER_CHECKS: each include of a file of src/ in
# its scope (FILES, a regular expression, default every file; less EXCEPT) is
# a fault when
#   OWN_ONLY <regex>  it is the project's own header and its file does not match;
#   NAMES <regex>     its name as written matches, unless "<file>:<name>" is ALLOWED;
#   HEADER <file>     it is that file of src/;
#   ONLY <file>       it is anything but that file of src/.
# The faults are named under HEADING, and REASON follows.
function(layers_rule check)
  cmake_parse_arguments(PARSE_ARGV 1 rule "" "FILES;EXCEPT;OWN_ONLY;NAMES;HEADER;ONLY;HEADING;REASON" "ALLOWED")
  if(check_${check} EQUAL -1)
    return()
  endif()
  if(NOT rule_FILES)
    set(rule_FILES "^src/")
  endif()
  set(faults "")
  foreach(file IN LISTS layer_files)
    if(NOT file MATCHES "${rule_FILES}" OR (rule_EXCEPT AND file MATCHES "${rule_EXCEPT}"))
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "${include_regex}")
    foreach(line IN LISTS includes)
      layers_read_include("${file}" "${line}" inc)
      list(FIND rule_ALLOWED "${file}:${inc_header}" allowed_at)
      set(fault FALSE)
      if(rule_OWN_ONLY AND inc_own AND NOT inc_target MATCHES "${rule_OWN_ONLY}")
        set(fault TRUE)
      elseif(rule_NAMES AND inc_header MATCHES "${rule_NAMES}" AND allowed_at EQUAL -1)
        set(fault TRUE)
      elseif(rule_HEADER AND inc_target STREQUAL rule_HEADER)
        set(fault TRUE)
      elseif(rule_ONLY AND NOT inc_target STREQUAL rule_ONLY)
        set(fault TRUE)
      endif()
      if(fault)
        string(APPEND faults "\n  ${file} includes ${inc_header}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    set(messages "${messages}${rule_HEADING}:${faults}\n${rule_REASON}" PARENT_SCOPE)
  endif()
endfunction()

layers_rule(framework EXCEPT "^src/platform/" NAMES "^platform/" ALLOWED "src/app_start.cpp:platform/app_frame.h"
  HEADING "Framework headers included outside src/platform/"
  REASON "Only the application's start (src/app_start.cpp) includes platform/app_frame.h.\n")
layers_rule(helpers FILES "^src/util/" OWN_ONLY "^src/util/"
  HEADING "Helpers (src/util/) include more than the standard library, third-party headers and other helpers")
layers_rule(dispatcher FILES "^src/(dispatcher|args|reply)\\.(cpp|h)$" OWN_ONLY "^src/(util/|(app|logger|dispatcher|args|reply)\\.h$)"
  HEADING "The dispatcher (src/dispatcher.*, src/args.*, src/reply.*) may include only helpers, app.h and logger.h")
layers_rule(registry EXCEPT "^src/(command_registry\\.(cpp|h)|app_start\\.cpp)$" HEADER src/command_registry.h
  HEADING "The command registry (src/command_registry.h), which includes every module that registers commands, included outside the application's start (src/app_start.cpp)")
layers_rule(start EXCEPT "^src/(app_start\\.(cpp|h)|main\\.cpp)$" HEADER src/app_start.h
  HEADING "The application's start (src/app_start.h) included outside the executable (src/main.cpp)")
layers_rule(executable FILES "^src/main\\.cpp$" ONLY src/app_start.h
  HEADING "The executable (src/main.cpp) may include only app_start.h")
layers_rule(toolkit EXCEPT "^src/platform/gtk_backend\\.cpp$" NAMES "^(gtk|gdk|webkit2|webkit|jsc|JavaScriptCore)/"
  HEADING "GTK and WebKit headers included outside the GTK backend (src/platform/gtk_backend.cpp)")

if(messages)
  message(FATAL_ERROR "${messages}")
endif()
