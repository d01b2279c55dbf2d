drv2h_add_image(loader drv.sys NAME read_only_one CONST SECTION .fw)
drv2h_add_image(loader drv.sys NAME writable_one SECTION .fw)
