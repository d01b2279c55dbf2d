drv2h_add_header(loader missing.sys)
