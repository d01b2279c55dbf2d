/* Writes the image to the file it is given, once the C++ source has seen
 * the same length. */
#include <stdio.h>

#include "sh_img.h"

size_t image_size_seen_by_cxx(void);

int main(int argc, char **argv)
{
	FILE *out;
	int written;
	if (argc != 2 || image_size_seen_by_cxx() != sh_img_size)
		return 2;
	out = fopen(argv[1], "wb");
	if (out == NULL)
		return 1;
	written = fwrite(sh_img, 1, sh_img_size, out) == sh_img_size;
	return fclose(out) == 0 && written ? 0 : 1;
}
