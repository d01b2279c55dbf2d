# Install rules and the CMake package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DRV2H_INSTALL_CMAKEDIR lib/cmake/drv2h CACHE STRING
    "Where the CMake package is installed, under the prefix")

# The directories the install puts files in, under the prefix.
set(drv2h_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DOCDIR} ${DRV2H_INSTALL_CMAKEDIR})
if(NOT WIN32)
  list(APPEND drv2h_install_dirs ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# First of the install: which of those directories, and of their parents up
# to the prefix, do not exist yet.  The uninstall script removes them once
# they are empty again, and leaves alone any that were there before.  An
# install that makes none keeps the record of the one before it.
set(drv2h_made_dirs_file ${CMAKE_CURRENT_BINARY_DIR}/install_directories.txt)
install(CODE "
  set(made \"\")
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(dir IN ITEMS ${drv2h_install_dirs})
    set(path \"\${root}/\${dir}\")
    while(NOT EXISTS \"\${path}\" AND NOT path STREQUAL \"\${root}\")
      list(APPEND made \"\${path}\")
      get_filename_component(path \"\${path}\" DIRECTORY)
    endwhile()
  endforeach()
  if(NOT EXISTS \"\${root}\")
    list(APPEND made \"\${root}\")
  endif()
  if(made)
    list(REMOVE_DUPLICATES made)
    list(JOIN made \"\\n\" made)
    file(WRITE [==[${drv2h_made_dirs_file}]==] \"\${made}\\n\")
  endif()")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/uninstall.cmake @ONLY CONTENT [==[
# Removes what `cmake --install` put in place from this build, as
# install_manifest.txt lists it, then the directories that the install
# made, once they are empty: cmake -P uninstall.cmake
set(manifest [[@CMAKE_BINARY_DIR@/install_manifest.txt]])
set(made_dirs [[@drv2h_made_dirs_file@]])
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "uninstall.cmake: nothing was installed from this build (no ${manifest})")
endif()
file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  file(REMOVE "${file}")
endforeach()
if(EXISTS "${made_dirs}")
  # Listed from the deepest of each branch up.
  file(STRINGS "${made_dirs}" dirs)
  list(SORT dirs ORDER DESCENDING)
  foreach(dir IN LISTS dirs)
    file(GLOB entries LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
    if(IS_DIRECTORY "${dir}" AND NOT entries)
      file(REMOVE_RECURSE "${dir}")
    endif()
  endforeach()
endif()
]==])

# The same tree on every platform, as Windows packagers (MSYS2, vcpkg,
# Conan) expect it too; Windows has no man pages.
if(NOT WIN32)
  install(FILES doc/drv2h.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(TARGETS drv2h EXPORT drv2hTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT drv2hTargets NAMESPACE drv2h:: DESTINATION ${DRV2H_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/drv2hConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/drv2hConfig.cmake
  INSTALL_DESTINATION ${DRV2H_INSTALL_CMAKEDIR})
# A tool for the build machine suits builds for any architecture.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/drv2hConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/drv2hConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/drv2hConfigVersion.cmake
  cmake/drv2hAddHeader.cmake
  DESTINATION ${DRV2H_INSTALL_CMAKEDIR})

# The packages reshape the staged tree at the end of their install, each
# as its platform expects: see cmake/package_layout.cmake.
install(CODE "
  set(DRV2H_SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==])
  set(DRV2H_MANDIR [==[${CMAKE_INSTALL_MANDIR}]==])
  set(DRV2H_DOCDIR [==[${CMAKE_INSTALL_DOCDIR}]==])")
install(SCRIPT cmake/package_layout.cmake)

