/* Writes the embedded image out again: loader [FILE], standard output
   without FILE.  A real loader would hand gcbSYSData to the system. */
#include <stdio.h>

#include "_SYS_BIN.h"

int main(int argc, char **argv)
{
	FILE *out = stdout;

	if (argc > 2) {
		fprintf(stderr, "usage: loader [FILE]\n");
		return 2;
	}
	if (argc == 2 && (out = fopen(argv[1], "wb")) == NULL) {
		perror(argv[1]);
		return 1;
	}
	if (fwrite(gcbSYSData, 1, SYSDATALEN, out) != SYSDATALEN || fclose(out) != 0) {
		perror("loader");
		return 1;
	}
	return 0;
}
