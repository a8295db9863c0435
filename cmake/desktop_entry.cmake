# Writes the desktop entry com.corvanta.desktop, which makes a Corvanta
# program the handler of corvanta:// links, into CORVANTA_ENTRY_DIR for the
# program CORVANTA_EXEC (an absolute path). Part of the install step; also run
# on its own by scripts/install_desktop_entry.sh:
#   cmake -DCORVANTA_EXEC=<program> -DCORVANTA_ENTRY_DIR=<dir> -P cmake/desktop_entry.cmake
if(NOT CORVANTA_EXEC OR NOT CORVANTA_ENTRY_DIR)
  message(FATAL_ERROR "desktop_entry.cmake needs CORVANTA_EXEC and CORVANTA_ENTRY_DIR")
endif()
# Exec quoting of the desktop entry format: inside double quotes, \ " ` $
# take a backslash, and the file's own string escapes then double every
# backslash (so a literal backslash is four of them, a dollar sign \\$). A
# literal % is doubled so that it does not read as a field code.
set(corvanta_exec_quoted "${CORVANTA_EXEC}")
string(REPLACE "\\" "\\\\\\\\" corvanta_exec_quoted "${corvanta_exec_quoted}")
foreach(c "\"" "`" "$")
  string(REPLACE "${c}" "\\\\${c}" corvanta_exec_quoted "${corvanta_exec_quoted}")
endforeach()
string(REPLACE "%" "%%" corvanta_exec_quoted "${corvanta_exec_quoted}")
file(MAKE_DIRECTORY "${CORVANTA_ENTRY_DIR}")
file(WRITE "${CORVANTA_ENTRY_DIR}/com.corvanta.desktop"
"[Desktop Entry]
Type=Application
Name=Corvanta
Comment=Build automation tools for CAD programs
Exec=\"${corvanta_exec_quoted}\" %u
Icon=com.corvanta
Terminal=false
Categories=Development;Graphics;
MimeType=x-scheme-handler/corvanta;
StartupWMClass=com.corvanta
")
message(STATUS "Installing: ${CORVANTA_ENTRY_DIR}/com.corvanta.desktop")
