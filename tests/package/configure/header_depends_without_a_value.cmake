drv2h_add_header(loader drv.sys DEPENDS)
