/*
 * Reports the image size as C++ sees it, unmangled for C callers.
 */
#include <stddef.h>

#include "sh_img.h"

extern "C" size_t image_size_seen_by_cxx(void)
{
	return sh_img_size;
}
