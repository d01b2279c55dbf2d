set(CMAKE_CXX_STANDARD 98)
set(CMAKE_CXX_EXTENSIONS OFF)
drv2h_add_image(loader drv.sys NAME driver_x86 CONST PUBLIC)
