/*
 * Writes three arrays in turn; one failure makes the status 1 without stopping the rest.
 */
#include "put.h"
#include "page.h"
#include "rom.h"
#include "dma.h"

int main(void)
{
	int failed = 0;
	failed |= put("page", page, page_size);
	failed |= put("rom", rom, rom_size);
	failed |= put("dma", dma, dma_size);
	return failed;
}
