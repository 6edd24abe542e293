# cmake --install BUILD --prefix P: the bundle under P/lib/tavrin, the programs on P/bin, the
# user unit, the desktop entries and the icons. cpack -G DEB packages the same tree for /usr.

install(DIRECTORY ${TAVRIN_APP} DESTINATION lib/tavrin USE_SOURCE_PERMISSIONS)
# A copy, not a link: run through a link into the bundle, tavrinctl would take the bundle's
# identity and start as the main app.
install(TARGETS tavrinctl RUNTIME DESTINATION bin)
if(TARGET tavrin-tray)
  install(TARGETS tavrin-tray RUNTIME DESTINATION bin)
endif()
# The host's own helper, which finds the plain init of a qemu image beside it.
set(TAVRIN_BIN_LINKS ${CMAKE_BINARY_DIR}/packaging/bin)
file(MAKE_DIRECTORY ${TAVRIN_BIN_LINKS})
file(CREATE_LINK "../lib/tavrin/Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents/Helpers/tavrin-guest"
     ${TAVRIN_BIN_LINKS}/tavrin-guest SYMBOLIC)
# The main app on PATH is the bundle's own program.
file(CREATE_LINK ../lib/tavrin/Tavrin.app/Contents/MacOS/Tavrin ${TAVRIN_BIN_LINKS}/tavrin-app SYMBOLIC)
install(DIRECTORY ${TAVRIN_BIN_LINKS}/ DESTINATION bin)

# Enabled for every user by the package's own link, so removing the package disables it and
# no maintainer script has to touch a user's service manager.
set(TAVRIN_UNIT_WANTS ${CMAKE_BINARY_DIR}/packaging/default.target.wants)
file(MAKE_DIRECTORY ${TAVRIN_UNIT_WANTS})
file(CREATE_LINK ../tavrin-host.service ${TAVRIN_UNIT_WANTS}/tavrin-host.service SYMBOLIC)
install(DIRECTORY ${TAVRIN_UNIT_WANTS} DESTINATION lib/systemd/user)

install(DIRECTORY packaging/icons/hicolor DESTINATION share/icons)

# The unit and the desktop entries name programs by absolute path: written at install time,
# for the prefix of that install.
install(CODE "set(TAVRIN_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")\nset(TAVRIN_BINARY_DIR \"${CMAKE_BINARY_DIR}\")")
install(SCRIPT packaging/InstallEntries.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${TAVRIN_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tavrin Host: runs TavrinOS, a personal server, in a virtual machine")
set(CPACK_PACKAGE_DESCRIPTION "Tavrin Host starts TavrinOS at login as a systemd user unit, bridges its \
web services to 127.0.0.1, keeps it current and shows its state in the panel's tray (tavrin-tray).")
set(CPACK_PACKAGE_CONTACT "Quorvantheon <tavrin@quorvantheon.org>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The package is installed under /usr, staged through DESTDIR so that the install-time
# paths in the unit and the autostart entry name /usr, not the staging folder.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries: the programs a bring from the Mac runs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "zip, sqlite3")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TAVRIN_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TAVRIN_DEB_ARCH)
  set(TAVRIN_DEB_ARCH amd64)
endif()
# The qemu backend's machine and kernel, the initrd packer of its image maker, and the opener
# of links and folders.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-system-x86, linux-image-${TAVRIN_DEB_ARCH}, cpio, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
