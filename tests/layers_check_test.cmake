# The layer check against a small source tree that breaks each rule: every
# fault is named, once, and nothing that keeps to its layer is. A case is
# "<check>|<fault>|<fault>...".
#   cmake -DCHECK=<cmake/check_layers.cmake> -DFIXTURE=<tests/fixtures/layers> -P tests/layers_check_test.cmake
set(cases
  "framework|src/module.cpp includes platform/app_frame.h"
  "helpers|src/util/bad.cpp includes app.h|src/util/bad.cpp includes ../app.h|src/util/bad.cpp includes logger.h"
  "dispatcher|src/dispatcher.cpp includes module.h|src/dispatcher.cpp includes config.h"
  "registry|src/commands.cpp includes command_registry.h"
  "start|src/commands.cpp includes app_start.h|src/platform/window.cpp includes app_start.h"
  "executable|src/main.cpp includes cstdio|src/main.cpp includes app.h"
  "toolkit|src/platform/window.cpp includes gdk/gdk.h")
set(failures "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 mode)
  list(SUBLIST parts 1 -1 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE} -DLAYER_CHECKS=${mode} -P ${CHECK}
    RESULT_VARIABLE rc ERROR_VARIABLE output OUTPUT_VARIABLE output)
  if(rc EQUAL 0)
    string(APPEND failures "\n${mode}: the check passed a tree that breaks the rule")
  endif()
  string(REGEX MATCHALL "src/[^ \n]+ includes [^ \n]+" named "${output}")
  if(NOT named STREQUAL expected)
    string(APPEND failures "\n${mode}: named [${named}], expected [${expected}]")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "Layer check:${failures}")
endif()
