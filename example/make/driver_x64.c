/* The array of x64/_SYS_BIN.h under a name of its own. */
#include "driver_x64.h"

#define gcbSYSData driver_x64
#include "x64/_SYS_BIN.h"

const size_t driver_x64_size = SYSDATALEN;
