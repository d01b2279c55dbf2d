drv2h_add_image(loader missing.sys NAME one)
