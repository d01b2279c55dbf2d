drv2h_add_image(loader .. NAME one)
