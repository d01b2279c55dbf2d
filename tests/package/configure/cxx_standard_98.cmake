# A project of C++98, as legacy firmware code is: the check of the name
# and the image's own source, built, under its standard.
set(CMAKE_CXX_STANDARD 98)
set(CMAKE_CXX_EXTENSIONS OFF)
set_target_properties(loader PROPERTIES CXX_STANDARD 98 CXX_EXTENSIONS OFF)
target_compile_options(loader PRIVATE -Wall -Wextra -Wpedantic -Werror -pedantic-errors)
drv2h_add_image(loader drv.sys NAME driver_x86 CONST PUBLIC ALIGN 16)
