/*
 * Uses nothing from BOARD.h, which need only compile here.
 */
#include "BOARD.h"

int main(void)
{
	return 0;
}
