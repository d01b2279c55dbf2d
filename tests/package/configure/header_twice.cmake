drv2h_add_header(loader drv.sys)
drv2h_add_header(loader drv.sys)
