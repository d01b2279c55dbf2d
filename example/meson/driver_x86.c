/* The array of driver_x86_sys_bin.h under a name of its own. */
#include "driver_x86.h"

#define gcbSYSData driver_x86
#include "driver_x86_sys_bin.h"

const size_t driver_x86_size = SYSDATALEN;
