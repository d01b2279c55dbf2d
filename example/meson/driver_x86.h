/*
 * Declares an image array without a bound, hence the separate size.
 */
#include <stddef.h>

extern unsigned char driver_x86[];
extern const size_t driver_x86_size;
