# Read by cpack for each generator: tells the install which layout to stage.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_CUSTOM_INSTALL_VARIABLES DRV2H_PACKAGE_LAYOUT=deb)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_CUSTOM_INSTALL_VARIABLES DRV2H_PACKAGE_LAYOUT=zip)
endif()
