# TarmoInstallService.cmake -- run by `cmake --install`: the service unit for the prefix of this installation, and the defaults file unless the site has one.
#
# Set by the caller (cmake/TarmoInstall.cmake): TARMO_UNIT_TEMPLATE,
# TARMO_UNIT_STAGE, TARMO_DEFAULTS_FILE, and the folders TARMO_SBINDIR,
# TARMO_UNITDIR, TARMO_DEFAULTS_DIR, TARMO_DOCDIR (relative: under the prefix).

include("${CMAKE_CURRENT_LIST_DIR}/TarmoInstallDirs.cmake")
tarmo_installed_dir(sbindir "${TARMO_SBINDIR}")
tarmo_installed_dir(unitdir "${TARMO_UNITDIR}")
tarmo_installed_dir(docdir "${TARMO_DOCDIR}")

# The unit names the program where it was installed.
file(READ "${TARMO_UNIT_TEMPLATE}" unit)
string(REPLACE "@SBINDIR@" "${sbindir}" unit "${unit}")
file(WRITE "${TARMO_UNIT_STAGE}" "${unit}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${TARMO_UNIT_STAGE}")

# A defaults file already there holds the site's settings: it is kept, and
# the shipped one goes beside the documents.
set(defaults "$ENV{DESTDIR}${TARMO_DEFAULTS_DIR}/tarmo-server")
if(EXISTS "${defaults}")
  message(STATUS "${defaults} kept; the shipped one is $ENV{DESTDIR}${docdir}/tarmo-server.default")
  set(defaults_dir "${docdir}")
  set(defaults_name tarmo-server.default)
else()
  set(defaults_dir "${TARMO_DEFAULTS_DIR}")
  set(defaults_name tarmo-server)
endif()
file(INSTALL DESTINATION "${defaults_dir}" TYPE FILE RENAME ${defaults_name}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${TARMO_DEFAULTS_FILE}")
