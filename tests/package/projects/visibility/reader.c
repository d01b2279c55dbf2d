/*
 * Gets the size through the function alone, without including the image's header.
 */
#include <stddef.h>
#include <stdio.h>

size_t fw_image_size(void);

int main(void)
{
	printf("%zu\n", fw_image_size());
	return 0;
}
