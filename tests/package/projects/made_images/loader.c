/*
 * Failures are OR-ed, so a failed first write still lets the second run.
 */
#include "put.h"
#include "driver.h"
#include "made.h"

int main(void)
{
	int failed = 0;
	failed |= put("driver", driver, driver_size);
	failed |= put("made", made, made_size);
	return failed;
}
