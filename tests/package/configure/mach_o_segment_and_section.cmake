set(APPLE 1)
drv2h_add_image(loader drv.sys NAME one SECTION __DATA,__fw)
