drv2h_add_image(loader drv.sys NAME one DEPENDS)
