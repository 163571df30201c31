# The Debian packages, made by CPack's DEB generator from the install rules' components:
#   lynstun         (server)  the daemon, lynstun-client, lynstun-bench, the HTTP module, the
#                             systemd unit, /etc/lynstun/lynstun.conf, manual pages, completions
#   lynstun-window  (window)  the window program; depends on lynstun and Qt
#   liblynstun-dev  (dev)     headers, static library, CMake package, lynstun.pc
# Configure with the preset "package" (-DLYN_PACKAGE=ON, prefix /usr), build, then run cpack -G DEB in
# the build folder. The version is the project's; dependencies come from dpkg-shlibdeps.

# The program reports cLynVersion; the package must carry the same number.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/base/lynBase_Classes.h lyn_version_line
     REGEX "cLynVersion = \"")
if(NOT lyn_version_line MATCHES "\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "cLynVersion in src/base/lynBase_Classes.h differs from the project's "
                      "version ${PROJECT_VERSION}")
endif()

# The unit is the hardened example with the installed program's path.
file(READ ${PROJECT_SOURCE_DIR}/examples/systemd/lynstun.service lyn_unit)
string(REPLACE "/usr/local/bin/lynstun" "${CMAKE_INSTALL_FULL_BINDIR}/lynstun" lyn_unit
       "${lyn_unit}")
file(WRITE ${CMAKE_BINARY_DIR}/package/lynstun.service "${lyn_unit}")
install(FILES ${CMAKE_BINARY_DIR}/package/lynstun.service DESTINATION lib/systemd/system
        COMPONENT server)

# Each package's copyright and changelog, where Debian policy wants them.
set(lyn_changelog ${CMAKE_BINARY_DIR}/package/changelog.Debian)
string(TIMESTAMP lyn_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${lyn_changelog}
     "lynstun (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n"
     "  * Built from the lynstun source tree.\n\n"
     " -- lynstun developers <maintainers@lynstun.example>  ${lyn_date}\n")
add_custom_command(OUTPUT ${lyn_changelog}.gz COMMAND gzip -9nkf ${lyn_changelog}
                   DEPENDS ${lyn_changelog})
add_custom_target(lynstun_changelog ALL DEPENDS ${lyn_changelog}.gz)
foreach(component server window dev)
  set(name_server lynstun)
  set(name_window lynstun-window)
  set(name_dev liblynstun-dev)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${lyn_changelog}.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name_${component}} COMPONENT ${component})
endforeach()

# The shipped config file is a conffile: an upgrade keeps the admin's edits.
file(WRITE ${CMAKE_BINARY_DIR}/package/conffiles "/etc/lynstun/lynstun.conf\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lynstun)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lynstun developers")
set(CPACK_PACKAGE_CONTACT "lynstun developers <maintainers@lynstun.example>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server window dev)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped, as Debian ships programs; the debug information stays in the build folder.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lynstun.invalid/")
set(lyn_full_version "${PROJECT_VERSION}-1")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME lynstun)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/conffiles)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "STUN server daemon, client and load generator\n\
lynstun answers STUN Binding requests over UDP: plain Binding service,\n\
long-term credentials with stateless nonces, NAT behaviour discovery\n\
and 300 Try Alternate. This package holds the headless daemon with its\n\
systemd unit (disabled until enabled), the config file, lynstun-client,\n\
lynstun-bench, the metrics module, manual pages and bash completions.\n\
It depends on no GUI toolkit.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME lynstun-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION net)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "lynstun (= ${lyn_full_version})")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION "STUN server lynstun, window program\n\
The window lynstun opens when a display is available: start, stop and\n\
configure the server and watch its traffic.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblynstun-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "embeddable STUN server library, development files\n\
The C++20 library behind lynstun (lyn::TlynSTUNServer and its UDP transport):\n\
headers, the static library, the CMake package lynstun::lynstun and lynstun.pc.")

include(CPack)
