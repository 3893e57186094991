# What `cmake --install` and the Debian packages put where. Two components:
#   daemon  -> package farwick: the program, the remote client, the systemd user unit, the docs
#   desktop -> package farwick-desktop: the tray program, menu and autostart entries, icons
include(GNUInstallDirs)

set(FARWICK_DEB_RELEASE 1)
set(FARWICK_DEB_VERSION "${FARWICK_VERSION}-${FARWICK_DEB_RELEASE}")
set(_pkg ${CMAKE_BINARY_DIR}/packaging)
set(_doc ${CMAKE_INSTALL_DATADIR}/doc)

# The tray executable is private to the program: `farwick` looks for it in <prefix>/lib/farwick
# (src/main.cpp), never in a multiarch folder, whatever GNUInstallDirs picks for libraries.
set(FARWICK_TRAY_INSTALL_DIR lib/farwick)

install(TARGETS farwick farwick-remote RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/farwick.service DESTINATION lib/systemd/user COMPONENT daemon)

# The packages' marker: self-update leaves the executables it names to the package manager
# (updates/package_owned.hpp). The packages always install under /usr.
file(WRITE ${_pkg}/installed-from-package "/usr/bin/farwick\n/usr/bin/farwick-remote\n/usr/lib/farwick/farwick-tray\n")
install(FILES ${_pkg}/installed-from-package DESTINATION ${CMAKE_INSTALL_DATADIR}/farwick COMPONENT daemon)

# Debian wants the changelog compressed with -9n (no name, no time stamp) in every package.
configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/changelog.in ${_pkg}/changelog.Debian @ONLY)
find_program(FARWICK_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_pkg}/changelog.Debian.gz
                   COMMAND ${FARWICK_GZIP} -9nc ${_pkg}/changelog.Debian > ${_pkg}/changelog.Debian.gz
                   DEPENDS ${_pkg}/changelog.Debian
                   COMMENT "Compressing the Debian changelog")
add_custom_target(farwick_changelog ALL DEPENDS ${_pkg}/changelog.Debian.gz)

foreach(_package_component farwick:daemon farwick-desktop:desktop)
  string(REPLACE ":" ";" _pc ${_package_component})
  list(GET _pc 0 _package)
  list(GET _pc 1 _component)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/copyright ${_pkg}/changelog.Debian.gz
          DESTINATION ${_doc}/${_package} COMPONENT ${_component})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/database.rules.json
        DESTINATION ${_doc}/farwick COMPONENT daemon)

if(FARWICK_DESKTOP)
  if(TARGET farwick-tray)
    install(TARGETS farwick-tray RUNTIME DESTINATION ${FARWICK_TRAY_INSTALL_DIR} COMPONENT desktop)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/farwick.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT desktop)
  # System-wide autostart at desktop login; a user turns it off with Hidden=true in ~/.config/autostart.
  set(FARWICK_AUTOSTART_DIR /etc/xdg/autostart CACHE PATH "Where the system-wide autostart entry goes")
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/farwick-autostart.desktop DESTINATION ${FARWICK_AUTOSTART_DIR}
          RENAME farwick.desktop COMPONENT desktop)
  foreach(_icon 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png)
    string(REPLACE ":" ";" _ip ${_icon})
    list(GET _ip 0 _size)
    list(GET _ip 1 _file)
    install(FILES ${CMAKE_SOURCE_DIR}/icons/${_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
            RENAME farwick.png COMPONENT desktop)
  endforeach()
endif()
