/* Writes an image back to a file, for the loaders of the package cases. */
#include <stdio.h>

static int put(const char *path, const unsigned char *bytes, size_t size)
{
	FILE *out = fopen(path, "wb");
	if (out == NULL)
		return 1;
	if (fwrite(bytes, 1, size, out) != size) {
		(void)fclose(out);
		return 1;
	}
	return fclose(out) != 0;
}
