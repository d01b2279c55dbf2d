/*
 * Declares an image array and its size, which sizeof cannot give here.
 */
#include <stddef.h>

extern unsigned char driver_x64[];
extern const size_t driver_x64_size;
