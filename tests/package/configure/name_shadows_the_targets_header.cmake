file(WRITE ${CMAKE_CURRENT_SOURCE_DIR}/include/config.h "#define BOARD 1\n")
target_include_directories(loader PRIVATE include)
drv2h_add_image(loader drv.sys NAME config)
