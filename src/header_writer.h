#ifndef DRV2H_HEADER_WRITER_H
#define DRV2H_HEADER_WRITER_H

#include <cstdint>
#include <cstdio>

// Writes the C header for an image of `length` bytes (0 <= length < 2^31)
// onto `out`: the SYSDATALEN macro, then gcbSYSData as lines of hexadecimal
// escapes, sixteen bytes to a line, with the platform's line ends (CR LF
// on Windows) for a stream opened in binary mode.  The stream is neither
// flushed nor closed here.  False when a write failed or the writer's
// block could not be allocated; the text on the stream is then incomplete.
bool write_sys_header(std::FILE *out, const unsigned char *image,
                      std::int32_t length);

#endif
