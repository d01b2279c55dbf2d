/* The x86 image, in read-only data. */
#include <stddef.h>

extern const unsigned char driver_x86[];
extern const size_t driver_x86_size;
