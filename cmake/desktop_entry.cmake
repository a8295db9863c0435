# Writes the desktop entry com.corvanta.desktop, which makes a Corvanta
# program the handler of corvanta:// links, into CORVANTA_ENTRY_DIR for the
# program CORVANTA_EXEC (an absolute path). Part of the install step; also run
# on its own by scripts/install_desktop_entry.sh:
#   cmake -DCORVANTA_EXEC=<program> -DCORVANTA_ENTRY_DIR=<dir> -P cmake/desktop_entry.cmake
if(NOT CORVANTA_EXEC OR NOT CORVANTA_ENTRY_DIR)
  message(FATAL_ERROR "desktop_entry.cmake needs CORVANTA_EXEC and CORVANTA_ENTRY_DIR")
endif()
# The program in Exec: bare when it holds none of the characters that the
# desktop entry format reserves, so that every reader runs it (xdg-utils
# without a detected desktop takes the first word as it stands, quotes and
# all); else quoted by the format's rules: inside double quotes, \ " ` $
# take a backslash, and the file's own string escapes then double every
# backslash (so a literal backslash is four of them, a dollar sign \\$).
# A path that no entry can name safely is refused: a control character (a
# line break would end the key), or % (GLib looks the program up before it
# expands %%, so it would never be found).
if(NOT IS_ABSOLUTE "${CORVANTA_EXEC}")
  message(FATAL_ERROR "the program of the desktop entry must be an absolute path: ${CORVANTA_EXEC}")
endif()
set(corvanta_exec_refused "%")
foreach(code RANGE 1 31)
  string(ASCII ${code} c)
  list(APPEND corvanta_exec_refused "${c}")
endforeach()
string(ASCII 127 c)
list(APPEND corvanta_exec_refused "${c}")
foreach(c IN LISTS corvanta_exec_refused)
  string(FIND "${CORVANTA_EXEC}" "${c}" at)
  if(at GREATER -1)
    message(FATAL_ERROR "a desktop entry cannot name this path (it holds % or a control character): ${CORVANTA_EXEC}")
  endif()
endforeach()
string(REGEX MATCH "[ \t\"'\\><~|&;$*?#()`]" corvanta_exec_reserved "${CORVANTA_EXEC}")
if(corvanta_exec_reserved STREQUAL "")
  set(corvanta_exec_field "${CORVANTA_EXEC}")
else()
  set(corvanta_exec_quoted "${CORVANTA_EXEC}")
  string(REPLACE "\\" "\\\\\\\\" corvanta_exec_quoted "${corvanta_exec_quoted}")
  foreach(c "\"" "`" "$")
    string(REPLACE "${c}" "\\\\${c}" corvanta_exec_quoted "${corvanta_exec_quoted}")
  endforeach()
  set(corvanta_exec_field "\"${corvanta_exec_quoted}\"")
  message(WARNING "The path ${CORVANTA_EXEC} needs quoting in the desktop entry: desktops and GIO run it, "
                  "but xdg-open without a detected desktop cannot; a path without blanks or any of "
                  "\"'\\><~|&;$*?#()` works everywhere.")
endif()
file(MAKE_DIRECTORY "${CORVANTA_ENTRY_DIR}")
file(WRITE "${CORVANTA_ENTRY_DIR}/com.corvanta.desktop"
"[Desktop Entry]
Type=Application
Name=Corvanta
Comment=Build automation tools for CAD programs
Exec=${corvanta_exec_field} %u
Icon=com.corvanta
Terminal=false
Categories=Development;Graphics;
MimeType=x-scheme-handler/corvanta;
StartupWMClass=com.corvanta
")
message(STATUS "Installing: ${CORVANTA_ENTRY_DIR}/com.corvanta.desktop")
