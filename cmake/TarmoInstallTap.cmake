# TarmoInstallTap.cmake -- run by `cmake --install`: tarmo-tap's link in Wireshark's extcap folder, the recorder's template unit and its example settings.
#
# Set by the caller (cmake/TarmoInstall.cmake): TARMO_EXTCAP_DIR (absolute),
# TARMO_BINDIR and TARMO_UNITDIR (relative: under the prefix), TARMO_TAP_NAME,
# TARMO_TAP_UNIT_TEMPLATE, TARMO_TAP_UNIT_STAGE, TARMO_TAP_EXAMPLE,
# TARMO_TAP_CONF_DIR.

include("${CMAKE_CURRENT_LIST_DIR}/TarmoInstallDirs.cmake")
tarmo_installed_dir(bindir "${TARMO_BINDIR}")
tarmo_installed_dir(unitdir "${TARMO_UNITDIR}")

# A relative link where it can be one (Debian's rule within /usr), so that it
# holds wherever the tree is unpacked; it names the installed program.
set(program "${bindir}/${TARMO_TAP_NAME}")
file(RELATIVE_PATH target "${TARMO_EXTCAP_DIR}" "${program}")
string(REGEX MATCH "^/[^/]*" program_top "${program}")
string(REGEX MATCH "^/[^/]*" extcap_top "${TARMO_EXTCAP_DIR}")
if(NOT program_top STREQUAL extcap_top)
  set(target "${program}")
endif()
set(link "$ENV{DESTDIR}${TARMO_EXTCAP_DIR}/${TARMO_TAP_NAME}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${TARMO_EXTCAP_DIR}")
message(STATUS "Installing: ${link} -> ${target}")
file(REMOVE "${link}")
file(CREATE_LINK "${target}" "${link}" SYMBOLIC)

# The template unit names the program where it was installed.
file(READ "${TARMO_TAP_UNIT_TEMPLATE}" unit)
string(REPLACE "@BINDIR@" "${bindir}" unit "${unit}")
file(WRITE "${TARMO_TAP_UNIT_STAGE}" "${unit}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${TARMO_TAP_UNIT_STAGE}")
file(INSTALL DESTINATION "${TARMO_TAP_CONF_DIR}" TYPE FILE RENAME example.conf
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${TARMO_TAP_EXAMPLE}")
