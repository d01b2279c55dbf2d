/*
 * Hands out the image's size through a function that stays exported under -fvisibility=hidden.
 */
#include "fwso_img.h"

__attribute__((visibility("default"))) size_t fw_image_size(void);

size_t fw_image_size(void)
{
	return fwso_img_size;
}
