/* Writes one of its embedded images out again: loader x86|x64 [FILE],
   standard output without FILE.  A real loader would hand the image for
   the running system to it. */
#include <stdio.h>
#include <string.h>

#include "driver_x64.h"
#include "driver_x86.h"

int main(int argc, char **argv)
{
	const unsigned char *image;
	size_t size;
	FILE *out = stdout;

	if (argc < 2 || argc > 3 || (strcmp(argv[1], "x86") != 0 && strcmp(argv[1], "x64") != 0)) {
		fprintf(stderr, "usage: loader x86|x64 [FILE]\n");
		return 2;
	}
	if (strcmp(argv[1], "x86") == 0) {
		image = driver_x86;
		size = driver_x86_size;
	} else {
		image = driver_x64;
		size = driver_x64_size;
	}
	if (argc == 3 && (out = fopen(argv[2], "wb")) == NULL) {
		perror(argv[2]);
		return 1;
	}
	if (fwrite(image, 1, size, out) != size || fclose(out) != 0) {
		perror("loader");
		return 1;
	}
	return 0;
}
