# A project of C90, its image's source built under it.
set(CMAKE_C_STANDARD 90)
set(CMAKE_C_EXTENSIONS OFF)
set_target_properties(loader PROPERTIES C_STANDARD 90 C_EXTENSIONS OFF)
target_compile_options(loader PRIVATE -Wall -Wextra -Wpedantic -Werror -pedantic-errors)
drv2h_add_image(loader drv.sys NAME driver_x86 CONST ALIGN 16)
