/*
 * Prints the imported size as unsigned, since older Windows C runtimes do not know %zu.
 */
#include <stddef.h>
#include <stdio.h>

__declspec(dllimport) size_t fw_image_size(void);

int main(void)
{
	printf("%u\n", (unsigned)fw_image_size());
	return 0;
}
