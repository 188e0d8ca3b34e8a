# TarmoInstall.cmake -- what `cmake --install` puts where: the programs, their manual pages, the service units, their settings files, tarmo-tap's place among Wireshark's extcap programs and the package's documents.
#
# The same files as the Debian package (scripts/make-deb.sh installs with
# prefix /usr). Directories are GNUInstallDirs' (relative: under the prefix
# given at install time); the unit names the program where it was installed,
# so it is written at install time (cmake/TarmoInstallService.cmake).

set(CMAKE_INSTALL_DOCDIR share/doc/tarmo-server CACHE PATH "Documentation (DOCDIR): the package's copyright and changelog")
include(GNUInstallDirs)
set(TARMO_SYSTEMD_UNITDIR lib/systemd/system CACHE PATH "Folder of the service unit (relative: under the prefix)")
set(TARMO_DEFAULTS_DIR /etc/default CACHE PATH "Folder of the service's defaults file, tarmo-server")
set(TARMO_TAP_CONF_DIR /etc/tarmo-tap CACHE PATH "Folder of the recorders' settings, SITE.conf (tarmo-tap@.service)")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS TARMOServer RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
set(tarmo_installed_programs ${CMAKE_INSTALL_SBINDIR}/$<TARGET_FILE_NAME:TARMOServer>)
if(TARGET tarmo-tap)
  install(TARGETS tarmo-tap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND tarmo_installed_programs ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:tarmo-tap>)
endif()
# Stripped: the build keeps its symbols, the installed programs need none.
install(CODE "
  foreach(program IN ITEMS ${tarmo_installed_programs})
    set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
      \"\${file}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()")

if(WIN32)
  return()
endif()

# Manual pages and the changelog are installed compressed, as Debian wants them.
set(tarmo_compressed)
foreach(pair IN ITEMS packaging/TARMOServer.8=man/man8 tools/tap/tarmo-tap.1=man/man1 packaging/changelog=doc)
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 source)
  list(GET pair 1 folder)
  get_filename_component(name ${source} NAME)
  set(copy ${CMAKE_BINARY_DIR}/install/${folder}/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND tarmo_compressed ${copy}.gz)
endforeach()
add_custom_target(tarmo_compressed_documents ALL DEPENDS ${tarmo_compressed})

install(FILES ${CMAKE_BINARY_DIR}/install/man/man8/TARMOServer.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
if(TARGET tarmo-tap)
  install(FILES ${CMAKE_BINARY_DIR}/install/man/man1/tarmo-tap.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/install/doc/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(CODE "
  set(TARMO_UNIT_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/tarmo-server.service.in\")
  set(TARMO_UNIT_STAGE \"${CMAKE_BINARY_DIR}/install/tarmo-server.service\")
  set(TARMO_DEFAULTS_FILE \"${CMAKE_SOURCE_DIR}/packaging/tarmo-server.default\")
  set(TARMO_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(TARMO_UNITDIR \"${TARMO_SYSTEMD_UNITDIR}\")
  set(TARMO_DEFAULTS_DIR \"${TARMO_DEFAULTS_DIR}\")
  set(TARMO_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/TarmoInstallService.cmake\")")

if(TARGET tarmo-tap)
  # Wireshark's system-wide extcap folder, as its development files name it,
  # else where Debian keeps it; tarmo-tap appears there as a link.
  if(NOT DEFINED CACHE{TARMO_EXTCAP_DIR})
    execute_process(COMMAND pkg-config --variable=extcap_dir wireshark
      OUTPUT_VARIABLE extcap_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE extcap_rc ERROR_QUIET)
    if(NOT extcap_rc EQUAL 0 OR NOT IS_ABSOLUTE "${extcap_dir}")
      set(extcap_arch x86_64-linux-gnu)
      if(CMAKE_LIBRARY_ARCHITECTURE)
        set(extcap_arch ${CMAKE_LIBRARY_ARCHITECTURE})
      endif()
      set(extcap_dir /usr/lib/${extcap_arch}/wireshark/extcap)
    endif()
    set(TARMO_EXTCAP_DIR ${extcap_dir} CACHE PATH "Wireshark's extcap folder (absolute), where a link to tarmo-tap goes")
  endif()
  install(CODE "
    set(TARMO_EXTCAP_DIR \"${TARMO_EXTCAP_DIR}\")
    set(TARMO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(TARMO_TAP_NAME \"$<TARGET_FILE_NAME:tarmo-tap>\")
    set(TARMO_TAP_UNIT_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/tarmo-tap@.service.in\")
    set(TARMO_TAP_UNIT_STAGE \"${CMAKE_BINARY_DIR}/install/tarmo-tap@.service\")
    set(TARMO_TAP_EXAMPLE \"${CMAKE_SOURCE_DIR}/packaging/tarmo-tap.example.conf\")
    set(TARMO_TAP_CONF_DIR \"${TARMO_TAP_CONF_DIR}\")
    set(TARMO_UNITDIR \"${TARMO_SYSTEMD_UNITDIR}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/TarmoInstallTap.cmake\")")
endif()
