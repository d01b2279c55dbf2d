drv2h_add_image(loader drv.sys NAME one CONST ALIGN 1 SECTION .a$b_c.d)
