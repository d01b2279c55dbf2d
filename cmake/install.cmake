# Install rules and the CMake package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DRV2H_INSTALL_CMAKEDIR lib/cmake/drv2h CACHE STRING
    "Where the CMake package is installed, under the prefix")

# The directories the install puts files in, under the prefix.
set(drv2h_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DOCDIR} ${DRV2H_INSTALL_CMAKEDIR}
    ${CMAKE_INSTALL_DATADIR}/drv2h)
if(NOT WIN32)
  list(APPEND drv2h_install_dirs ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# Each install keeps a record of what it put in place, one file per root
# under install_records/ of the build, so that installs under other roots
# keep theirs, and CPack's staging installs, which are not the user's, keep
# none (DRV2H_STAGED, which package_options.cmake sets for every
# generator).  The root is $DESTDIR and the prefix as CMake lays them out:
# the prefix made absolute against the directory the install runs in, a
# drive letter it then has dropped under DESTDIR (Windows), DESTDIR before
# it made absolute the same way, and all normalised: it is the whole key, and the uninstall finds a
# record by the same words from the same directory.  First of the install:
# which of the directories it fills, and of their parents (the prefix's and
# DESTDIR's own included), do not exist yet; the uninstall removes those
# once they are empty again, and leaves alone any that were there before.
# Last of the install (at the end of this file): the record, with the
# files that the install listed.
set(drv2h_records_dir ${CMAKE_CURRENT_BINARY_DIR}/install_records)
set(drv2h_root_code [==[
function(drv2h_install_root destdir prefix out)
  set(root "${prefix}")
  if(NOT root STREQUAL "")
    cmake_path(ABSOLUTE_PATH root)
  endif()
  if(NOT destdir STREQUAL "")
    if(root MATCHES "^[A-Za-z]:(.*)")
      set(root "${CMAKE_MATCH_1}")
    endif()
    set(root "${destdir}${root}")
  endif()
  cmake_path(ABSOLUTE_PATH root NORMALIZE)
  string(REGEX REPLACE "(.)/$" "\\1" root "${root}")
  set(${out} "${root}" PARENT_SCOPE)
endfunction()
]==])
install(CODE "${drv2h_root_code}
  drv2h_install_root(\"\$ENV{DESTDIR}\" \"\${CMAKE_INSTALL_PREFIX}\" _drv2h_root)
  set(_drv2h_made \"\")
  foreach(dir IN ITEMS ${drv2h_install_dirs})
    set(path \"\${_drv2h_root}/\${dir}\")
    cmake_path(NORMAL_PATH path)
    while(NOT EXISTS \"\${path}\")
      list(APPEND _drv2h_made \"\${path}\")
      cmake_path(GET path PARENT_PATH path)
    endwhile()
  endforeach()")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/uninstall.cmake @ONLY CONTENT [==[
# Removes what `cmake --install` put in place from this build, as its
# record lists it, then the directories that the install made, once they
# are empty:
#   [DESTDIR=dir] cmake [-DPREFIX=prefix] -P uninstall.cmake
# The words are the install's, from the same directory: a relative DESTDIR
# or prefix is taken against it.  Without PREFIX, the one install under
# the same DESTDIR (none, unless given) is removed; PREFIX chooses among
# several.  Where no record answers the request, or a record names a file
# outside its root, nothing is removed, and it says why.
cmake_minimum_required(VERSION @CMAKE_MINIMUM_REQUIRED_VERSION@)
@drv2h_root_code@
set(records_dir [[@drv2h_records_dir@]])
set(destdir "$ENV{DESTDIR}")
set(asked_destdir "")
if(NOT destdir STREQUAL "")
  drv2h_install_root("${destdir}" "" asked_destdir)
endif()
if(DEFINED PREFIX)
  drv2h_install_root("${destdir}" "${PREFIX}" asked_root)
endif()
file(GLOB records "${records_dir}/*.txt")
set(chosen "")
set(roots "")
foreach(record IN LISTS records)
  file(STRINGS "${record}" record_root REGEX "^root=" LIMIT_COUNT 1)
  file(STRINGS "${record}" record_destdir REGEX "^destdir=" LIMIT_COUNT 1)
  string(REGEX REPLACE "^root=" "" record_root "${record_root}")
  string(REGEX REPLACE "^destdir=" "" record_destdir "${record_destdir}")
  list(APPEND roots "'${record_root}'")
  if(DEFINED PREFIX)
    set(record_key "${record_root}")
    set(asked_key "${asked_root}")
  else()
    set(record_key "${record_destdir}")
    set(asked_key "${asked_destdir}")
  endif()
  if(record_key STREQUAL asked_key)
    list(APPEND chosen "${record}")
    set(root "${record_root}")
  endif()
endforeach()
set(asked "DESTDIR '${destdir}'")
if(DEFINED PREFIX)
  string(APPEND asked " and prefix '${PREFIX}'")
endif()
list(LENGTH chosen count)
if(count EQUAL 0)
  if(roots)
    list(JOIN roots ", " roots)
    set(roots " (this build's installs: ${roots})")
  endif()
  message(FATAL_ERROR "uninstall.cmake: nothing that this build installed is recorded "
    "under ${asked}${roots}: nothing was removed")
elseif(count GREATER 1)
  list(JOIN roots ", " roots)
  message(FATAL_ERROR "uninstall.cmake: this build installed under ${asked} with several "
    "prefixes (${roots}): name one with -DPREFIX=<prefix>; nothing was removed")
endif()
file(STRINGS "${chosen}" files REGEX "^file=")
file(STRINGS "${chosen}" dirs REGEX "^made=")
list(TRANSFORM files REPLACE "^file=" "")
list(TRANSFORM dirs REPLACE "^made=" "")
# Every path first, so that a record rewritten to name another root's
# files removes none of them: each file lies under the root, each
# directory under it or above it.
foreach(path IN LISTS files dirs)
  string(FIND "${path}/" "${root}/" under)
  string(FIND "${root}/" "${path}/" above)
  if(path MATCHES "(^|/)\\.\\.?(/|$)" OR NOT (under EQUAL 0 OR (above EQUAL 0 AND path IN_LIST dirs)))
    message(FATAL_ERROR "uninstall.cmake: ${chosen} names ${path}, which is not under the "
      "install's root ${root}: nothing was removed")
  endif()
endforeach()
list(LENGTH files count)
foreach(file IN LISTS files)
  file(REMOVE "${file}")
endforeach()
# From the deepest of each branch up.
list(SORT dirs ORDER DESCENDING)
foreach(dir IN LISTS dirs)
  file(GLOB entries LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
  if(IS_DIRECTORY "${dir}" AND NOT entries)
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
file(REMOVE "${chosen}")
message(STATUS "uninstall.cmake: removed the ${count} files installed under ${root}")
]==])

# The same tree on every platform, as Windows packagers (MSYS2, vcpkg,
# Conan) expect it too; Windows has no man pages.
if(NOT WIN32)
  install(FILES doc/drv2h.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(TARGETS drv2h EXPORT drv2hTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE doc/cmake.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The Meson recipe's helper, which a project copies beside its meson.build.
install(FILES example/meson/run_drv2h.py DESTINATION ${CMAKE_INSTALL_DATADIR}/drv2h)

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

# Last of the install: its record (see the top of this file).  An install
# again under the same root keeps the directories the first one made.
install(CODE "
  if(NOT DRV2H_STAGED)
    string(MD5 _drv2h_key \"\${_drv2h_root}\")
    set(_drv2h_record \"${drv2h_records_dir}/\${_drv2h_key}.txt\")
    if(EXISTS \"\${_drv2h_record}\")
      file(STRINGS \"\${_drv2h_record}\" _drv2h_before REGEX \"^made=\")
      list(TRANSFORM _drv2h_before REPLACE \"^made=\" \"\")
      list(APPEND _drv2h_made \${_drv2h_before})
    endif()
    set(_drv2h_destdir \"\")
    if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
      drv2h_install_root(\"\$ENV{DESTDIR}\" \"\" _drv2h_destdir)
    endif()
    set(_drv2h_lines \"root=\${_drv2h_root}\" \"destdir=\${_drv2h_destdir}\")
    foreach(_drv2h_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
        drv2h_install_root(\"\$ENV{DESTDIR}\" \"\${_drv2h_file}\" _drv2h_file)
      else()
        cmake_path(ABSOLUTE_PATH _drv2h_file NORMALIZE)
      endif()
      list(APPEND _drv2h_lines \"file=\${_drv2h_file}\")
    endforeach()
    list(REMOVE_DUPLICATES _drv2h_made)
    foreach(_drv2h_dir IN LISTS _drv2h_made)
      list(APPEND _drv2h_lines \"made=\${_drv2h_dir}\")
    endforeach()
    list(JOIN _drv2h_lines \"\\n\" _drv2h_lines)
    file(WRITE \"\${_drv2h_record}\" \"\${_drv2h_lines}\\n\")
  endif()")
