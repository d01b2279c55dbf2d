/* Writes the embedded image out again: loader FILE. */
#include <stdio.h>

#include "_SYS_BIN.h"

int main(int argc, char **argv)
{
	FILE *out;

	if (argc != 2 || (out = fopen(argv[1], "wb")) == NULL)
		return 1;
	if (fwrite(gcbSYSData, 1, SYSDATALEN, out) != SYSDATALEN || fclose(out) != 0)
		return 1;
	return 0;
}
