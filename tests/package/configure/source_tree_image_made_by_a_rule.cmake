add_custom_command(OUTPUT ${CMAKE_CURRENT_SOURCE_DIR}/made.sys COMMAND ${CMAKE_COMMAND} -E touch made.sys)
drv2h_add_image(loader ${CMAKE_CURRENT_SOURCE_DIR}/made.sys NAME made)
