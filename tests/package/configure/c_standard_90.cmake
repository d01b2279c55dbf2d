set(CMAKE_C_STANDARD 90)
set(CMAKE_C_EXTENSIONS OFF)
target_compile_options(loader PRIVATE -pedantic-errors)
drv2h_add_image(loader drv.sys NAME driver_x86)
