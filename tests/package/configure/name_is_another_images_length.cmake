drv2h_add_image(loader drv.sys NAME x)
drv2h_add_image(loader drv.sys NAME x_size)
