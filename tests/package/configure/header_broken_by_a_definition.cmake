# A definition of the target's that breaks a standard header the check
# includes: the compiler's own line is quoted, and the call as written.
target_compile_definitions(loader PRIVATE FILE=struct)
drv2h_add_image(loader drv.sys NAME driver_x86 CONST PUBLIC)
