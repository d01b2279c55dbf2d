drv2h_add_image(nothing drv.sys NAME one)
