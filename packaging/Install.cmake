# cmake --install BUILD --prefix P: the bundle under P/lib/tavrin, the programs on P/bin, the
# user unit, the desktop entries, the icons, the manual pages, the AppStream metainfo and the
# shell completion. cpack -G DEB packages the same tree for /usr.

install(DIRECTORY ${TAVRIN_APP} DESTINATION lib/tavrin USE_SOURCE_PERMISSIONS)

# Programs on PATH that are files of their own (tavrin-tray; tavrinctl once the main app has
# its own program). The others are links into the bundle, so each program is shipped once.
set(TAVRIN_PATH_PROGRAMS tavrin-tray)
set(TAVRIN_BIN_LINKS ${CMAKE_BINARY_DIR}/packaging/bin)
# Made afresh: a link an earlier configuration made must not be installed with these.
file(REMOVE_RECURSE ${TAVRIN_BIN_LINKS})
file(MAKE_DIRECTORY ${TAVRIN_BIN_LINKS})
set(TAVRIN_HOST_CONTENTS "../lib/tavrin/Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents")
# The host's own helper, which finds the plain init of a qemu image beside it.
file(CREATE_LINK "${TAVRIN_HOST_CONTENTS}/Helpers/tavrin-guest" ${TAVRIN_BIN_LINKS}/tavrin-guest SYMBOLIC)
if(TAVRIN_MAIN_APP_TARGET STREQUAL "tavrinctl")
  # Run under the name tavrinctl it is the terminal client; only under its bundle name Tavrin
  # is it the main app.
  file(CREATE_LINK ../lib/tavrin/Tavrin.app/Contents/MacOS/Tavrin ${TAVRIN_BIN_LINKS}/tavrinctl SYMBOLIC)
else()
  list(APPEND TAVRIN_PATH_PROGRAMS tavrinctl)
  # The main app on PATH is the bundle's own program.
  file(CREATE_LINK ../lib/tavrin/Tavrin.app/Contents/MacOS/Tavrin ${TAVRIN_BIN_LINKS}/tavrin-app SYMBOLIC)
endif()
install(TARGETS ${TAVRIN_PATH_PROGRAMS} RUNTIME DESTINATION bin)
install(DIRECTORY ${TAVRIN_BIN_LINKS}/ DESTINATION bin)

# The host unit is enabled in each user's own configuration, once, by a one-shot unit that the
# package enables for everybody: from then on `systemctl --user disable` (or enable) is that
# user's choice, and removing the package disables the one-shot with it.
set(TAVRIN_UNIT_WANTS ${CMAKE_BINARY_DIR}/packaging/default.target.wants)
file(MAKE_DIRECTORY ${TAVRIN_UNIT_WANTS})
file(REMOVE ${TAVRIN_UNIT_WANTS}/tavrin-host.service)
file(CREATE_LINK ../tavrin-host-enable.service ${TAVRIN_UNIT_WANTS}/tavrin-host-enable.service SYMBOLIC)
install(DIRECTORY ${TAVRIN_UNIT_WANTS} DESTINATION lib/systemd/user)
install(FILES packaging/tavrin-host-enable.service DESTINATION lib/systemd/user)

install(DIRECTORY packaging/icons/hicolor DESTINATION share/icons)
configure_file(packaging/org.quorvantheon.tavrin.mvp.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/org.quorvantheon.tavrin.mvp.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/org.quorvantheon.tavrin.mvp.metainfo.xml DESTINATION share/metainfo)
install(FILES packaging/tavrinctl.bash-completion DESTINATION share/bash-completion/completions
        RENAME tavrinctl)
install(FILES packaging/copyright DESTINATION share/doc/tavrin)
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME tavrin)

# Manual pages: every packaging/man/NAME.SECTION.scd becomes NAME.SECTION.gz in manSECTION.
find_program(TAVRIN_SCDOC scdoc REQUIRED)
find_program(TAVRIN_GZIP gzip REQUIRED)
file(GLOB TAVRIN_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/*.scd)
set(TAVRIN_MAN_PAGES)
foreach(source ${TAVRIN_MAN_SOURCES})
  get_filename_component(page ${source} NAME_WLE)  # tavrinctl.1
  string(REGEX MATCH "[0-9]$" section ${page})
  set(out ${CMAKE_BINARY_DIR}/packaging/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
    COMMAND sh -c "\"$0\" <\"$1\" | \"$2\" -9n >\"$3\"" ${TAVRIN_SCDOC} ${source} ${TAVRIN_GZIP} ${out}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND TAVRIN_MAN_PAGES ${out})
  install(FILES ${out} DESTINATION share/man/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${TAVRIN_MAN_PAGES})

# Debian's changelog of a native package, compressed as its policy wants.
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${TAVRIN_GZIP} -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/tavrin)

# The unit and the desktop entries name programs by absolute path: written at install time,
# for the prefix of that install.
install(CODE "set(TAVRIN_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")\nset(TAVRIN_BINARY_DIR \"${CMAKE_BINARY_DIR}\")")
install(SCRIPT packaging/InstallEntries.cmake)

# Last of all, once every rule has put its files: the installed programs are stripped, their
# debug information kept in the build folder, and the bundle's release manifest made again
# from the files as installed.
function(tavrin_install_strip)
  install(CODE "set(TAVRIN_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
set(TAVRIN_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(TAVRIN_STRIP \"${CMAKE_STRIP}\")
set(TAVRIN_READELF \"${CMAKE_READELF}\")
set(TAVRIN_RELEASE_MANIFEST \"$<TARGET_FILE:tavrin-release-manifest>\")
set(TAVRIN_MANIFEST_ARGS \"${TAVRIN_BUILD_NUMBER};tavrin-${TAVRIN_VERSION};${TAVRIN_MINIMUM_OS}\")")
  install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/InstallStrip.cmake)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavrin_install_strip)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${TAVRIN_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "personal server TavrinOS in a virtual machine")
# The extended description, in lines that fit the package tools' 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Tavrin Host runs TavrinOS, a personal server, in a virtual machine for the"
  "logged-in user. A systemd user unit starts it at login; it bridges the"
  "server's web services to 127.0.0.1, keeps it current and shows its state in"
  "the panel's tray (tavrin-tray). tavrinctl does the same in a terminal.")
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
# The image maker strips /init with it; the packaged programs are stripped already, so only a
# tavrin-guest built with debug information needs it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "binutils")
configure_file(packaging/conffiles ${CMAKE_BINARY_DIR}/packaging/control/conffiles COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
