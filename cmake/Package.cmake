# `cpack -G DEB` in the build folder: a Debian package of the installed client. Its dependencies
# are the shared libraries the executable really links, as dpkg-shlibdeps finds them.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/rules/constants.h version_line REGEX "VERSION = \"[0-9.]+\"")
string(REGEX MATCH "[0-9.]+" VELTRANE_VERSION "${version_line}")

set(CPACK_PACKAGE_NAME veltrane-client)
set(CPACK_PACKAGE_VERSION ${VELTRANE_VERSION})
set(CPACK_PACKAGE_VENDOR "Veltrane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for remote players of a streamed multiplayer game")
set(CPACK_PACKAGE_DESCRIPTION "Joins a host's lobby with a server address and a join code, shows the player's own view as a low-latency video stream, plays the game audio and sends keyboard, mouse-look and controller input back to the host.")
set(CPACK_PACKAGE_CONTACT "Veltrane developers <dev@veltrane.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

include(CPack)
