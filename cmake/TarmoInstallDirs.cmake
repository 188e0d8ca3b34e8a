# TarmoInstallDirs.cmake -- for the scripts `cmake --install` runs: a folder of this installation as an absolute path.

# out: dir itself when it is absolute, else dir under the installation's prefix.
function(tarmo_installed_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
