drv2h_add_image(loader drv.sys NAME integer)
drv2h_add_image(loader drv.sys NAME x_size_)
drv2h_add_image(loader drv.sys NAME image_)
