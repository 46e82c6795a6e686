# What `cmake --install` puts where, and the two Debian packages `cpack -G DEB` builds from it:
#   quenwick-server   quenwickd, its systemd unit, loggersim, the example settings and the front
#                     end's schema; never Qt
#   quenwick-desktop  the quenwick window, sorvane, their menu entries, icons and MIME type
#   quenwick-web      the web console quenwick-web, its pages and its own systemd unit; never Qt
include(GNUInstallDirs)

# Installing (and so cpack) takes what is built and never starts a build of every target first:
# tests and benchmarks have no place in a package, and the package test runs inside a build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(QUENWICK_RESOURCES ${PROJECT_SOURCE_DIR}/resources)
set(QUENWICK_SERVER_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quenwick-server)

# Who answers for the packages: their Maintainer field and the changelog's signature. Whoever
# distributes the packages sets it to their own name and address.
set(QUENWICK_MAINTAINER "Quenwick developers <packages@quenwick.example>"
    CACHE STRING "Maintainer of the Debian packages, as 'Name <address>'")
set(QUENWICK_PACKAGE_VERSION ${PROJECT_VERSION})

# Each package's documentation folder holds the copyright file and the changelog, compressed
# as Debian's tools compress them so that the same tree always gives the same package.
set(package_doc ${CMAKE_CURRENT_BINARY_DIR}/package-doc)
configure_file(${QUENWICK_RESOURCES}/debian/changelog.in ${package_doc}/changelog @ONLY)
add_custom_command(OUTPUT ${package_doc}/changelog.gz
                   COMMAND gzip -9nfk ${package_doc}/changelog
                   DEPENDS ${package_doc}/changelog ${QUENWICK_RESOURCES}/debian/changelog.in
                   COMMENT "Compressing the package changelog")

# Manual pages from each program's --help and --version, made when the program is built.
set(man_programs quenwickd loggersim)
if(TARGET quenwick)
    list(APPEND man_programs quenwick)
endif()
if(TARGET sorvane)
    list(APPEND man_programs sorvane)
endif()
if(TARGET quenwick-web)
    list(APPEND man_programs quenwick-web)
endif()
set(man_name_quenwick-web "web console of the data logger monitoring server")
set(man_name_quenwickd "data logger monitoring server, run as a service")
set(man_name_quenwick "data logger monitoring server with its window and tray icon")
set(man_name_sorvane "desktop utility for one temperature and humidity logger")
set(man_name_loggersim "simulated temperature and humidity loggers for tests and demonstrations")
find_program(HELP2MAN help2man)
set(man_pages)
set(package_doc_files ${package_doc}/changelog.gz)
if(HELP2MAN)
    foreach(program ${man_programs})
        set(page ${package_doc}/man/${program}.1)
        add_custom_command(
            OUTPUT ${page}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${package_doc}/man
            # The window program answers --help before it opens a window, but Qt is told
            # there is no display anyway so that no build machine needs one.
            COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
                    ${HELP2MAN} --no-info --no-discard-stderr "--name=${man_name_${program}}"
                    --output=${page} $<TARGET_FILE:${program}>
            COMMAND gzip -9nf ${page}
            DEPENDS ${program}
            COMMENT "Writing the manual page of ${program}")
        list(APPEND man_pages ${page}.gz)
    endforeach()
else()
    message(WARNING "help2man not found: the packages will have no manual pages "
                    "(scripts/bootstrap installs it)")
endif()
add_custom_target(package_docs ALL DEPENDS ${package_doc_files} ${man_pages})

foreach(component server desktop web)
    install(FILES ${QUENWICK_RESOURCES}/debian/copyright ${package_doc}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quenwick-${component}
            COMPONENT ${component})
endforeach()
if(HELP2MAN)
    foreach(program ${man_programs})
        if(program STREQUAL quenwickd OR program STREQUAL loggersim)
            set(component server)
        elseif(program STREQUAL quenwick-web)
            set(component web)
        else()
            set(component desktop)
        endif()
        install(FILES ${package_doc}/man/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
                COMPONENT ${component})
    endforeach()
endif()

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

# Web console component: the program, its pages (which name the chart library by the path
# libjs-dygraphs installs) and a unit of its own, under a user of its own.
install(TARGETS quenwick-web RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT web)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/assets/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quenwick/web
        COMPONENT web)
install(CODE "
    file(READ \"${QUENWICK_RESOURCES}/quenwick-web.service\" unit)
    string(REPLACE \"/usr/bin/quenwick-web\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quenwick-web\" unit \"\${unit}\")
    string(REPLACE \"/usr/share/quenwick/web\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/quenwick/web\" unit \"\${unit}\")
    file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/unit/quenwick-web.service\" \"\${unit}\")
    file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/unit/quenwick-web.service\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
" COMPONENT web)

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

# Debian packages. Each description's first line is its summary; every line fits 80 columns.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenwick)
set(CPACK_PACKAGE_VENDOR "Quenwick")
set(CPACK_PACKAGE_CONTACT "${QUENWICK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE quenwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL server desktop web)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quenwick-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# The post-install script makes the service's user with adduser; the unit's state is kept with
# deb-systemd-helper and deb-systemd-invoke, which every Debian system has.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "mariadb-server")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${QUENWICK_RESOURCES}/debian/postinst ${QUENWICK_RESOURCES}/debian/prerm
    ${QUENWICK_RESOURCES}/debian/postrm)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "monitoring server for temperature and humidity data loggers\n\
quenwickd polls the loggers of an RS485 bus, accepts network loggers\n\
over TCP, stores their readings in a MariaDB/MySQL database, sends\n\
alarm e-mail and renders PDF reports. It runs as the systemd service\n\
quenwick.service under the system user quenwick.")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME quenwick-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION utils)
# The toolbar and status pictures are SVG, drawn by Qt's svg plugins, which no binary links.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "libqt6svg6")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
    "data logger monitoring window and desktop logger utility\n\
quenwick shows the monitoring server in a window with a tray icon;\n\
sorvane reads, sets and uploads one logger on a serial cable and\n\
shows its logs as graph, table and summary.")

set(CPACK_DEBIAN_WEB_PACKAGE_NAME quenwick-web)
set(CPACK_DEBIAN_WEB_PACKAGE_SECTION web)
# The history charts use the chart library Debian ships; the pages load it from
# /usr/share/javascript/dygraphs, which the console serves.
set(CPACK_DEBIAN_WEB_PACKAGE_DEPENDS "adduser, libjs-dygraphs")
set(CPACK_DEBIAN_WEB_PACKAGE_RECOMMENDS "mariadb-server")
set(CPACK_DEBIAN_WEB_PACKAGE_SUGGESTS "quenwick-server, nginx | apache2")
set(CPACK_DEBIAN_WEB_PACKAGE_CONTROL_EXTRA
    ${QUENWICK_RESOURCES}/debian/quenwick-web/postinst
    ${QUENWICK_RESOURCES}/debian/quenwick-web/prerm
    ${QUENWICK_RESOURCES}/debian/quenwick-web/postrm)
set(CPACK_DEBIAN_WEB_DESCRIPTION
    "web console for the data logger monitoring server\n\
quenwick-web shows the loggers of a quenwick server in a browser: live\n\
readings, history charts, statistics and CSV, logger settings, areas\n\
and alarm recipients, alarm acknowledgement, reports and the server's\n\
health, with users, roles and an audit trail. It shares the server's\n\
database and runs as the systemd service quenwick-web.service under\n\
the system user quenwick-web.")

include(CPack)
