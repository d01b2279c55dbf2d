/* The x64 image, in read-only data. */
#include <stddef.h>

extern const unsigned char driver_x64[];
extern const size_t driver_x64_size;
