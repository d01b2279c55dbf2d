drv2h_add_image(loader sub NAME one)
