# The CPack packages: the Debian package and the Windows zips.  Their
# layouts are made at the end of the install: see package_layout.cmake.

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
program can embed the image. A CMake package provides drv2h_add_header()\n\
and drv2h_add_image().")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_options.cmake)

set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A source package of the tree alone.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.gitignore$")

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME drv2h-${PROJECT_VERSION}-win64)
  else()
    set(CPACK_PACKAGE_FILE_NAME drv2h-${PROJECT_VERSION}-win32)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
include(CPack)
