/*
 * put takes a pointer to const, so it accepts an array whether const or not.
 */
#include "put.h"
#include "writable.h"
#include "read_only.h"

int main(void)
{
	int failed = 0;
	failed |= put("writable", writable, writable_size);
	failed |= put("read_only", read_only, read_only_size);
	return failed;
}
