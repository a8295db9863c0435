# The application as a release build would carry it for the journey test:
# it trusts a minisign key made here at build time (never committed) and asks
# a loopback update host, at an address fixed per build folder, for updates.
# The test installs this build into a marked application folder, offers it a
# package signed with that key and restarts into it.
find_program(CORVANTA_MINISIGN minisign REQUIRED)
set(CORVANTA_JOURNEY_DIR ${CMAKE_BINARY_DIR}/journey)
# A port of its own per build folder, so that builds side by side do not meet.
string(MD5 CORVANTA_JOURNEY_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${CORVANTA_JOURNEY_HASH}" 0 4 CORVANTA_JOURNEY_HEX)
math(EXPR CORVANTA_JOURNEY_PORT "20000 + 0x${CORVANTA_JOURNEY_HEX} % 30000")
set(CORVANTA_JOURNEY_ENDPOINT "http://127.0.0.1:${CORVANTA_JOURNEY_PORT}/latest.json")

add_custom_command(
  OUTPUT ${CORVANTA_JOURNEY_DIR}/release.key ${CORVANTA_JOURNEY_DIR}/release.pub
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVANTA_JOURNEY_DIR}
  COMMAND ${CORVANTA_MINISIGN} -G -W -f -p ${CORVANTA_JOURNEY_DIR}/release.pub -s ${CORVANTA_JOURNEY_DIR}/release.key
  COMMENT "Making the journey test's release key"
  VERBATIM)
add_custom_command(
  OUTPUT ${CORVANTA_JOURNEY_DIR}/corvanta.conf.json
  COMMAND ${CMAKE_COMMAND} -DIN=${CORVANTA_GEN_DIR}/corvanta.conf.json -DPUB=${CORVANTA_JOURNEY_DIR}/release.pub
          -DENDPOINT=${CORVANTA_JOURNEY_ENDPOINT} -DOUT=${CORVANTA_JOURNEY_DIR}/corvanta.conf.json
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/journey_config.cmake
  DEPENDS ${CORVANTA_GEN_DIR}/corvanta.conf.json ${CORVANTA_JOURNEY_DIR}/release.pub
          ${CMAKE_CURRENT_SOURCE_DIR}/cmake/journey_config.cmake
  VERBATIM)
add_custom_command(
  OUTPUT ${CORVANTA_JOURNEY_DIR}/embedded_files.cpp
  COMMAND corvanta_embed_gen ${CORVANTA_JOURNEY_DIR}/embedded_files.cpp ${CMAKE_CURRENT_SOURCE_DIR}/dist
          ${CORVANTA_JOURNEY_DIR}/corvanta.conf.json ${CORVANTA_WINDOW_ICON} ${CORVANTA_CAPABILITIES}
  DEPENDS corvanta_embed_gen ${CORVANTA_DIST_FILES} ${CORVANTA_JOURNEY_DIR}/corvanta.conf.json
          ${CORVANTA_WINDOW_ICON} ${CORVANTA_CAPABILITIES}
  VERBATIM)
# Its own embedded files come first, so the platform library's are not linked.
add_executable(corvanta_journey src/main.cpp ${CORVANTA_JOURNEY_DIR}/embedded_files.cpp)
target_link_libraries(corvanta_journey PRIVATE corvanta_start)
add_dependencies(journey_window_test corvanta_journey)
target_compile_definitions(journey_window_test PRIVATE
  CORVANTA_JOURNEY_DIR="${CORVANTA_JOURNEY_DIR}" CORVANTA_JOURNEY_PORT=${CORVANTA_JOURNEY_PORT})
