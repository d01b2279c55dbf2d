/*
 * Exits with a nonzero status unless the whole array reaches its file.
 */
#include "put.h"
#include "made.h"

int main(void)
{
	return put("made", made, made_size);
}
