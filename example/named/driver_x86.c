/* The array of driver_x86_sys_bin.h (drv2h's _SYS_BIN.h for the x86 image)
   under a name of its own.  The const before the #include makes it
   read-only data: the header's first line is a directive, so the word
   comes before its array's declaration.  Its one literal is as long as
   the image needs: the warning for literals longer than ISO C's 4095
   characters (-Woverlength-strings, which -Wpedantic turns on) is turned
   off around it, so that strict flags build it too. */
#include "driver_x86.h"

#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverlength-strings"
#endif
#define gcbSYSData driver_x86
const
#include "driver_x86_sys_bin.h"
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

const size_t driver_x86_size = SYSDATALEN;
