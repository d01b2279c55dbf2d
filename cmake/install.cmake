# Install rules and the CMake package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DRV2H_INSTALL_CMAKEDIR lib/cmake/drv2h CACHE STRING
    "Where the CMake package is installed, under the prefix")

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

