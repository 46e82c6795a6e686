# What `cmake --install` puts where, and the two Debian packages `cpack -G DEB` builds from it:
#   quenwick-server   quenwickd, its systemd unit, loggersim, the example settings and the front
#                     end's schema; never Qt
#   quenwick-desktop  the quenwick window, sorvane, their menu entries, icons and MIME type
include(GNUInstallDirs)

# Installing (and so cpack) takes what is built and never starts a build of every target first:
# tests and benchmarks have no place in a package, and the package test runs inside a build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(QUENWICK_RESOURCES ${PROJECT_SOURCE_DIR}/resources)
set(QUENWICK_SERVER_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quenwick-server)

# Server component.
install(TARGETS quenwickd loggersim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/schema/frontend.sql ${QUENWICK_RESOURCES}/Quenwick.ini.example
        DESTINATION ${QUENWICK_SERVER_DOCDIR} COMPONENT server)

# The unit names the daemon by its installed path, which is only known once the prefix is (cpack
# installs under /usr, `cmake --install` under CMAKE_INSTALL_PREFIX).
install(CODE "
    file(READ \"${QUENWICK_RESOURCES}/quenwick.service\" unit)
    string(REPLACE \"/usr/bin/quenwickd\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quenwickd\" unit \"\${unit}\")
    file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/unit/quenwick.service\" \"\${unit}\")
    file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/unit/quenwick.service\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
" COMPONENT server)

# Desktop component.
set(desktop_programs quenwick)
if(TARGET sorvane)
    list(APPEND desktop_programs sorvane)
endif()
install(TARGETS ${desktop_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
# The window's alarm sound, found beside the program folder when the user's folder has none.
install(FILES ${QUENWICK_RESOURCES}/warning.wav DESTINATION ${CMAKE_INSTALL_DATADIR}/quenwick
        COMPONENT desktop)
foreach(program quenwick sorvane)
    if(EXISTS ${QUENWICK_RESOURCES}/${program}.desktop)
        install(FILES ${QUENWICK_RESOURCES}/${program}.desktop
                DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
    endif()
    if(EXISTS ${QUENWICK_RESOURCES}/icons/${program}.svg)
        install(FILES ${QUENWICK_RESOURCES}/icons/${program}.svg
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)
    endif()
endforeach()
file(GLOB mime_types ${QUENWICK_RESOURCES}/*-lls.xml ${QUENWICK_RESOURCES}/*.mime.xml)
if(mime_types)
    install(FILES ${mime_types} DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
            COMPONENT desktop)
endif()

# Debian packages. Each description's first line is its summary.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenwick)
set(CPACK_PACKAGE_VENDOR "Quenwick")
set(CPACK_PACKAGE_CONTACT "Quenwick developers <quenwick@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL server desktop)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quenwick-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# The post-install script makes the service's user with adduser.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "mariadb-server")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${QUENWICK_RESOURCES}/debian/postinst ${QUENWICK_RESOURCES}/debian/prerm
    ${QUENWICK_RESOURCES}/debian/postrm)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "Monitoring server for temperature and humidity data loggers (service)\n\
quenwickd polls the loggers of an RS485 bus, accepts network loggers over TCP, stores their\n\
readings in a MariaDB/MySQL database, sends alarm e-mail and renders PDF reports. It runs as\n\
the systemd service quenwick.service under the system user quenwick.")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME quenwick-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION utils)
# The toolbar and status pictures are SVG, drawn by Qt's svg plugins, which no binary links.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "libqt6svg6")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
    "Data logger monitoring server window and desktop logger utility\n\
quenwick shows the monitoring server in a window with a tray icon; sorvane reads, sets and\n\
uploads one logger on a serial cable and shows its logs as graph, table and summary.")

include(CPack)
