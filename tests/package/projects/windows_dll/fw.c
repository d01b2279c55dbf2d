/*
 * Exports a function that returns the size, so an importer needs no access to fw_img_size.
 */
#include "fw_img.h"

__declspec(dllexport) size_t fw_image_size(void);

size_t fw_image_size(void)
{
	return fw_img_size;
}
