# Install-time part of Install.cmake: the user unit, the app's entry and the autostart entry, written for the
# prefix of this install (CMAKE_INSTALL_PREFIX here is the one cmake --install or cpack uses).
set(prefix "${CMAKE_INSTALL_PREFIX}")
# /usr keeps its configuration in /etc; any other prefix under itself (GNUInstallDirs' rule).
if(prefix STREQUAL "/usr")
  set(sysconf /etc)
else()
  set(sysconf "${prefix}/etc")
endif()

set(TAVRIN_HOST_EXECUTABLE
    "${prefix}/lib/tavrin/Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host")
set(TAVRIN_TRAY_EXECUTABLE "${prefix}/bin/tavrin-tray")
set(TAVRIN_APP_EXECUTABLE "${prefix}/bin/tavrin-app")

# Two installs may run at once (tests, cpack): each writes its own copies.
string(MD5 stage "$ENV{DESTDIR}${prefix}")
set(stage "${TAVRIN_BINARY_DIR}/packaging/staged/${stage}")
configure_file("${TAVRIN_SOURCE_DIR}/packaging/tavrin-host.service.in" "${stage}/tavrin-host.service" @ONLY)
configure_file("${TAVRIN_SOURCE_DIR}/packaging/org.quorvantheon.tavrin.mvp.host.desktop.in"
               "${stage}/org.quorvantheon.tavrin.mvp.host.desktop" @ONLY)
configure_file("${TAVRIN_SOURCE_DIR}/packaging/org.quorvantheon.tavrin.mvp.desktop.in"
               "${stage}/org.quorvantheon.tavrin.mvp.desktop" @ONLY)

file(INSTALL "${stage}/tavrin-host.service" DESTINATION "${prefix}/lib/systemd/user"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${stage}/org.quorvantheon.tavrin.mvp.host.desktop" DESTINATION "${sysconf}/xdg/autostart"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${stage}/org.quorvantheon.tavrin.mvp.desktop" DESTINATION "${prefix}/share/applications"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
