# The same under gnu++98.
set(CMAKE_CXX_STANDARD 98)
set(CMAKE_CXX_EXTENSIONS ON)
set_target_properties(loader PROPERTIES CXX_STANDARD 98 CXX_EXTENSIONS ON)
target_compile_options(loader PRIVATE -Wall -Wextra -Werror)
drv2h_add_image(loader drv.sys NAME driver_x86)
