# Runs at install time (`cmake --install`), after the application folder is
# in place: writes the marker that makes the folder an installation of its
# own, the launcher on PATH and the desktop entry, all naming the prefix of
# this installation. DESTDIR, when set, stages the files elsewhere.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(app "${root}/${CORVANTA_APP_DIR}")

# The updater replaces only a folder that carries this file (the name is the
# updater's kInstallMarker).
file(WRITE "${app}/.corvanta-install"
  "This folder is an installation of Corvanta, made by scripts/install.sh.\n"
  "Updates replace the whole folder: keep nothing of your own in it.\n")

file(MAKE_DIRECTORY "${root}/bin")
file(REMOVE "${root}/bin/corvanta")
file(CREATE_LINK "../${CORVANTA_APP_DIR}/corvanta" "${root}/bin/corvanta" SYMBOLIC)
message(STATUS "Installing: ${root}/bin/corvanta -> ../${CORVANTA_APP_DIR}/corvanta")

set(CORVANTA_EXEC "${CMAKE_INSTALL_PREFIX}/bin/corvanta")
set(CORVANTA_ENTRY_DIR "${root}/share/applications")
include("${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake")
