# Install rules, the CMake package and the CPack packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DRV2H_INSTALL_CMAKEDIR lib/cmake/drv2h CACHE STRING
    "Where the CMake package is installed, under the prefix")

# On Windows the program and its documents stand at the top of the prefix,
# as a user unpacks them, and the man page stays out.
if(WIN32)
  set(drv2h_bindir .)
  set(drv2h_docdir .)
else()
  set(drv2h_bindir ${CMAKE_INSTALL_BINDIR})
  set(drv2h_docdir ${CMAKE_INSTALL_DOCDIR})
  install(FILES doc/drv2h.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(TARGETS drv2h EXPORT drv2hTargets RUNTIME DESTINATION ${drv2h_bindir})
install(FILES README.md LICENSE DESTINATION ${drv2h_docdir})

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
  set(DRV2H_DOCDIR [==[${drv2h_docdir}]==])")
install(SCRIPT cmake/package_layout.cmake)

# Packages built twice from one commit are the same bytes: their file
# times are the commit's, unless SOURCE_DATE_EPOCH says otherwise.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE CPACK_DRV2H_COMMIT_TIME OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()

set(CPACK_PACKAGE_NAME drv2h)
set(CPACK_PACKAGE_VENDOR "the drv2h authors")
set(DRV2H_PACKAGE_CONTACT "the drv2h authors <drv2h@users.noreply.github.com>" CACHE STRING
    "The packages' maintainer, as Name <address>")
set(CPACK_PACKAGE_CONTACT ${DRV2H_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "drv2h reads drv.sys in the current directory and writes _SYS_BIN.h, a C header\n\
whose macro SYSDATALEN gives the image's length and whose array gcbSYSData\n\
holds its bytes as string literals of hexadecimal escapes, so that another\n\
program can embed the image. A CMake package provides drv2h_add_header() and drv2h_add_image().")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_options.cmake)

set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME drv2h-${PROJECT_VERSION}-win64)
  else()
    set(CPACK_PACKAGE_FILE_NAME drv2h-${PROJECT_VERSION}-win32)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
include(CPack)
