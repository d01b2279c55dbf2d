/* The array of driver_x64_sys_bin.h under a name of its own. */
#include "driver_x64.h"

#define gcbSYSData driver_x64
#include "driver_x64_sys_bin.h"

const size_t driver_x64_size = SYSDATALEN;
