# Run at the end of the install.  A plain install keeps the tree as it is;
# cpack sets DRV2H_PACKAGE_LAYOUT:
#   deb  Debian's layout: the man page and the changelog compressed, the
#        licence as usr/share/doc/drv2h/copyright in Debian's format.
#   zip  what a Windows user unpacks: the install's tree as it is.
if(NOT DEFINED DRV2H_PACKAGE_LAYOUT)
  return()
endif()
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

function(gzip_file path)
  # -n keeps names and times out, so that the package is reproducible.
  execute_process(COMMAND gzip -9nf "${path}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${path} failed")
  endif()
endfunction()

if(DRV2H_PACKAGE_LAYOUT STREQUAL "deb")
  set(doc "${root}/${DRV2H_DOCDIR}")
  gzip_file("${root}/${DRV2H_MANDIR}/man1/drv2h.1")
  file(REMOVE "${doc}/LICENSE")
  file(READ "${DRV2H_SOURCE_DIR}/LICENSE" licence)
  string(REGEX REPLACE "\n+$" "" licence "${licence}")
  string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " licence "${licence}")
  file(WRITE "${doc}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: drv2h

Files: *
Copyright: 2026 the drv2h authors
License: Expat
 ${licence}
")
  file(COPY "${DRV2H_SOURCE_DIR}/doc/changelog" DESTINATION "${doc}")
  gzip_file("${doc}/changelog")
elseif(DRV2H_PACKAGE_LAYOUT STREQUAL "zip")
  # The install already stages what a Windows user unpacks: bin/drv2h.exe,
  # README.md and LICENSE under share/doc/drv2h, the CMake package under
  # lib/cmake/drv2h.
endif()
