/* Includes a generated header and writes its array back out, so that the
   header's meaning to a compiler can be compared with the image. */
#include <stdio.h>

#include "_SYS_BIN.h"

int main(int argc, char **argv)
{
	FILE *out;

	if (argc != 2)
		return 2;
	if (sizeof(gcbSYSData) != SYSDATALEN + 1 || gcbSYSData[SYSDATALEN] != 0)
		return 3;
	out = fopen(argv[1], "wb");
	if (out == NULL)
		return 4;
	if (fwrite(gcbSYSData, 1, SYSDATALEN, out) != SYSDATALEN)
		return 5;
	return fclose(out) != 0 ? 6 : 0;
}
