/* The array of x86/_SYS_BIN.h under a name of its own. */
#include "driver_x86.h"

#define gcbSYSData driver_x86
#include "x86/_SYS_BIN.h"

const size_t driver_x86_size = SYSDATALEN;
