# Debian packages from the build tree: `cmake --build build --target package` writes
# farwick_<version>_<arch>.deb and farwick-desktop_<version>_<arch>.deb (see cmake/Install.cmake).
# Dependencies come from the binaries' shared libraries (dpkg-shlibdeps, package dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME farwick)
set(CPACK_PACKAGE_VENDOR "Farwick developers")
set(CPACK_PACKAGE_CONTACT "Farwick developers <farwick@example.org>")
set(CPACK_PACKAGE_VERSION ${FARWICK_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon)
if(FARWICK_DESKTOP)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FARWICK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE farwick)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME farwick)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION net)
# Loaded with dlopen when first needed (QR codes, unpacking an update), so dpkg-shlibdeps does not
# see them; the libraries it derives are added to these.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "libqrencode4, libarchive13")
# CPack indents the lines of a description and turns an empty line into " .".
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "relay between a remote client and the claude CLI
Farwick signs in to Firebase Authentication, watches the user's branch of a
Firebase Realtime Database for prompts written by a remote client, runs the
claude CLI once per prompt in a chosen folder and writes the answer back.

This package holds the program (run it headless or as a systemd user
service), the terminal remote client farwick-remote and the user unit.")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME farwick-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "farwick (= ${FARWICK_DEB_VERSION})")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "tray program and control window for Farwick
Farwick relays prompts from a remote client to the claude CLI on this
computer. This package adds its tray icon and control window (GTK and
WebKitGTK), the menu entry and an autostart entry for desktop logins.")
# /etc/xdg/autostart/farwick.desktop is a configuration file the administrator may change.
set(_conffiles ${CMAKE_BINARY_DIR}/packaging/desktop-control/conffiles)
file(WRITE ${_conffiles} "/etc/xdg/autostart/farwick.desktop\n")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA ${_conffiles})

# `package` (and `install`) take what is built; they would otherwise build every target first (the
# tests and benchmarks too). `package_inputs` builds what the packages hold:
#   cmake --build build --target package_inputs && cmake --build build --target package
set(CMAKE_SKIP_PACKAGE_ALL_DEPENDENCY ON)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(package_inputs)
add_dependencies(package_inputs farwick farwick-remote farwick_changelog)
if(FARWICK_DESKTOP)
  add_dependencies(package_inputs farwick-tray)
endif()
include(CPack)
