/*
 * Gives the size out by an exported call, read from fwmod_img_size at run time.
 */
#include "fwmod_img.h"

__declspec(dllexport) size_t fwmod_image_size(void);

size_t fwmod_image_size(void)
{
	return fwmod_img_size;
}
