# Install layout and the Debian package. `cmake --install <build dir>` lays out:
#   bin/mcp-http-bridge                                  the service
#   libexec/mcp-http-bridge/velloran-coordinator-mcp     the demo MCP server
#   libexec/mcp-http-bridge/watchdog                     the readiness probe of the watchdog units
#   etc/mcp-http-bridge/demo.env                         the example environment file
#   lib/systemd/system/                                  the template unit and the watchdog's units
#   lib/sysusers.d/mcp-http-bridge.conf                  the service's system user
#   share/doc/mcp-http-bridge/                           README files, docs/, nginx and Prometheus examples
#   share/man/man1/mcp-http-bridge.1.gz                  the manual page
# With the prefix /usr (as the package has it) the environment file goes to /etc and the units to
# /lib/systemd/system, where Debian 12's systemd looks; under any other prefix everything stays
# inside it. scripts/package.sh builds the .deb with CPack.
include(GNUInstallDirs)

install(TARGETS mcp-http-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET velloran-coordinator-mcp)
  install(TARGETS velloran-coordinator-mcp RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/mcp-http-bridge)
endif()

if(WIN32)
  return()
endif()

set(mhb_deploy ${PROJECT_SOURCE_DIR}/deploy)
set(mhb_gen ${PROJECT_BINARY_DIR}/deploy)
set(MHB_PACKAGE_MAINTAINER "mcp-http-bridge maintainers <maintainers@mcp-http-bridge.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(MHB_MAINTAINER ${MHB_PACKAGE_MAINTAINER})

install(FILES ${mhb_deploy}/sysusers.conf DESTINATION lib/sysusers.d RENAME mcp-http-bridge.conf)
install(PROGRAMS ${mhb_deploy}/watchdog.sh DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/mcp-http-bridge RENAME watchdog)

# The units and the environment file name installed paths, and where they go depends on the
# prefix: both are decided when installing (cmake --install --prefix, or CPack's /usr), never
# from the prefix the tree was configured with.
install(CODE "
  set(mhb_deploy \"${mhb_deploy}\")
  set(mhb_gen \"${mhb_gen}/install\")
  set(mhb_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(mhb_libexecdir \"${CMAKE_INSTALL_LIBEXECDIR}\")
  set(mhb_docdir \"${CMAKE_INSTALL_DATAROOTDIR}/doc/mcp-http-bridge\")
")
install(CODE [[
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  if(prefix STREQUAL "/usr")
    set(config_root "/etc")          # Debian's places for packaged configuration and units
    set(unit_dir "/lib/systemd/system")
  else()
    set(config_root "${prefix}/etc")
    set(unit_dir "${prefix}/lib/systemd/system")
  endif()
  set(MHB_BIN_DIR "${prefix}/${mhb_bindir}")
  set(MHB_LIBEXEC_DIR "${prefix}/${mhb_libexecdir}/mcp-http-bridge")
  set(MHB_CONFIG_DIR "${config_root}/mcp-http-bridge")
  set(MHB_DOC_DIR "${prefix}/${mhb_docdir}")
  configure_file("${mhb_deploy}/systemd/mcp-http-bridge@.service.in" "${mhb_gen}/mcp-http-bridge@.service" @ONLY)
  configure_file("${mhb_deploy}/systemd/mcp-http-bridge-watchdog@.service.in" "${mhb_gen}/mcp-http-bridge-watchdog@.service" @ONLY)
  configure_file("${mhb_deploy}/demo.env.in" "${mhb_gen}/demo.env" @ONLY)
  file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES
       "${mhb_gen}/mcp-http-bridge@.service" "${mhb_gen}/mcp-http-bridge-watchdog@.service"
       "${mhb_deploy}/systemd/mcp-http-bridge-watchdog@.timer")
  file(INSTALL DESTINATION "${MHB_CONFIG_DIR}" TYPE FILE FILES "${mhb_gen}/demo.env")
]])

# The changelog and the manual page, compressed as Debian wants them (gzip -9n: no name or time
# stamp inside).
configure_file(${mhb_deploy}/debian/changelog.in ${mhb_gen}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${mhb_gen}/changelog OUTPUT_FILE ${mhb_gen}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nc ${mhb_deploy}/mcp-http-bridge.1 OUTPUT_FILE ${mhb_gen}/mcp-http-bridge.1.gz
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${mhb_deploy}/debian/changelog.in ${mhb_deploy}/mcp-http-bridge.1)
install(FILES ${mhb_gen}/mcp-http-bridge.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${mhb_deploy}/debian/copyright ${mhb_gen}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mcp-http-bridge)
# The README's links lead to docs/, installed beside it.
file(GLOB mhb_doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${mhb_doc_pages} ${PROJECT_SOURCE_DIR}/docs/console.png ${PROJECT_SOURCE_DIR}/docs/openapi.yaml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mcp-http-bridge/docs)
install(FILES ${PROJECT_SOURCE_DIR}/mcp-server/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mcp-http-bridge RENAME README.demo-server.md)
install(FILES ${mhb_deploy}/nginx/mcp-http-bridge.conf ${mhb_deploy}/nginx/mcp-http-bridge-scale-out.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mcp-http-bridge/examples/nginx)
install(FILES ${mhb_deploy}/prometheus/prometheus.yml ${mhb_deploy}/prometheus/alerts.yml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mcp-http-bridge/examples/prometheus)

# The Debian package: mcp-http-bridge_<project version>_<arch>.deb. The version the service
# reports on the wire is its own and does not follow this one.
file(WRITE ${mhb_gen}/conffiles "/etc/mcp-http-bridge/demo.env\n")
file(COPY ${mhb_deploy}/debian/postinst ${mhb_deploy}/debian/prerm ${mhb_deploy}/debian/postrm DESTINATION ${mhb_gen}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mcp-http-bridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP API in front of a local MCP server")
set(CPACK_PACKAGE_DESCRIPTION [[
mcp-http-bridge launches a Model Context Protocol (MCP) server as a child
process, speaks JSON-RPC 2.0 to it over its standard input and output, and
serves an HTTP API to list and call its tools and to list and read its
resources.
The package holds the service, a demo MCP server, a systemd template unit
(one instance per environment file) with an optional watchdog timer, and
nginx examples for one instance and for several.]])
set(CPACK_PACKAGE_CONTACT ${MHB_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MHB_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers creates the service's user at installation (the dependency debhelper gives
# packages with a sysusers.d entry); the library dependencies are added by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS nginx)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${mhb_gen}/postinst ${mhb_gen}/prerm ${mhb_gen}/postrm ${mhb_gen}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
