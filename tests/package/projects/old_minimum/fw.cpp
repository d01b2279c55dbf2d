/*
 * Returns the image length as the header gives it to this source.
 */
#include "fw_img.h"

size_t fw_image_size()
{
	return fw_img_size;
}
