add_library(fwlib STATIC loader.c)
drv2h_add_image(fwlib drv.sys NAME fw)
file(WRITE ${CMAKE_CURRENT_SOURCE_DIR}/sub/CMakeLists.txt "drv2h_add_image(loader ../drv.sys NAME fw)")
add_subdirectory(sub)
