# Read by cpack for each generator: tells the install which layout to stage.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_CUSTOM_INSTALL_VARIABLES DRV2H_PACKAGE_LAYOUT=deb)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_CUSTOM_INSTALL_VARIABLES DRV2H_PACKAGE_LAYOUT=zip)
endif()

# The commit's time for the packages' file times, unless the caller set one.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_DRV2H_COMMIT_TIME)
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_DRV2H_COMMIT_TIME})
endif()
