string(REPEAT x ${SIZE} bytes)
file(WRITE ${OUT} "${bytes}")
