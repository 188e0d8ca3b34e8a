# TarmoVersion.cmake -- the release texts of the build from project(VERSION) and TARMO_TAP_VERSION, and the files that repeat them checked.
#
# Sets TARMO_VERSION_INCLUDE_DIR, the folder of the generated TarmoVersion.h;
# writes TarmoVersion.txt (the package's version, read by scripts/make-deb.sh
# without running a program of the build, which a cross build cannot).

set(TARMO_VERSION_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/TarmoVersion.h.in ${TARMO_VERSION_INCLUDE_DIR}/TarmoVersion.h @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/TarmoVersion.txt CONTENT "@PROJECT_VERSION@\n" @ONLY)

# The manual pages and the package's changelog name the version in their own
# text: a version changed in one place only fails here, not in the field.
function(tarmo_version_check file regex want)
  file(STRINGS ${CMAKE_SOURCE_DIR}/${file} lines LIMIT_COUNT 1 REGEX "${regex}")
  string(FIND "${lines}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} does not name version ${want} (line: ${lines})")
  endif()
endfunction()
tarmo_version_check(packaging/TARMOServer.8 "^\\.TH " "\"TARMOServer T.${PROJECT_VERSION}\"")
tarmo_version_check(packaging/changelog "^tarmo-server " "tarmo-server (${PROJECT_VERSION})")
tarmo_version_check(tools/tap/tarmo-tap.1 "^\\.TH " "\"tarmo-tap ${TARMO_TAP_VERSION}\"")
