add_library(fwlib STATIC loader.c)
target_link_libraries(loader PRIVATE fwlib)
drv2h_add_image(fwlib drv.sys NAME fw)
drv2h_add_image(loader drv.sys NAME fw)
