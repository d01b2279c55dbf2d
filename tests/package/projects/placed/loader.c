/*
 * Checks the alignment of three arrays, then writes four images into the working directory,
 * exiting 1 on any failure.
 */
#include "put.h"
#include "page.h"
#include "wide.h"
#include "rom.h"
#include "dma.h"

#include <stdint.h>

/* Whether the array lies where its alignment says, in the linked program. */
static int misaligned(const char *name, const unsigned char *at, uintptr_t alignment)
{
	if ((uintptr_t)at % alignment == 0)
		return 0;
	fprintf(stderr, "%s is not aligned to %lu bytes\n", name, (unsigned long)alignment);
	return 1;
}

int main(void)
{
	int failed = 0;
	/* Each result is 0 or 1, so OR-ing keeps a failure while later checks and writes still run. */
	failed |= misaligned("page", page, 4096);
	failed |= misaligned("wide", wide, 8192);
	failed |= misaligned("dma", dma, 64);
	failed |= put("page", page, page_size);
	failed |= put("wide", wide, wide_size);
	failed |= put("rom", rom, rom_size);
	failed |= put("dma", dma, dma_size);
	return failed;
}
