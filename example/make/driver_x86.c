/* The array of x86/_SYS_BIN.h under a name of its own.  Its one literal is
   as long as the image needs: the warning for literals longer than ISO C's
   4095 characters (-Woverlength-strings, which -Wpedantic turns on) is
   turned off around it, so that strict flags build it too. */
#include "driver_x86.h"

#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverlength-strings"
#endif
#define gcbSYSData driver_x86
#include "x86/_SYS_BIN.h"
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

const size_t driver_x86_size = SYSDATALEN;
