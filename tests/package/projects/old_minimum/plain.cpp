// Writes the image of drv2h's own header to standard output.
#include <cstdio>

#include "_SYS_BIN.h"

int main()
{
	return std::fwrite(gcbSYSData, 1, SYSDATALEN, stdout) == SYSDATALEN ? 0 : 1;
}
