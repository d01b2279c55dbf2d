# Read by cpack for each generator: tells the install that it stages a
# package, which keeps no install record, and which layout to stage.
set(CPACK_CUSTOM_INSTALL_VARIABLES DRV2H_STAGED=ON)
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_CUSTOM_INSTALL_VARIABLES DRV2H_PACKAGE_LAYOUT=deb)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  list(APPEND CPACK_CUSTOM_INSTALL_VARIABLES DRV2H_PACKAGE_LAYOUT=zip)
endif()

# The commit's time for the packages' file times, unless the caller set one.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_DRV2H_COMMIT_TIME)
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_DRV2H_COMMIT_TIME})
endif()
