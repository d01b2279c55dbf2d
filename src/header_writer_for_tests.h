#ifndef DRV2H_HEADER_WRITER_FOR_TESTS_H
#define DRV2H_HEADER_WRITER_FOR_TESTS_H

// What the tests, the fuzzers and the benchmarks take of the formatter
// beyond what the program does (header_writer.h, which they include
// first).

#include <cstddef>
#include <cstdint>

struct SysHeaderFormatter;

// Each formatter by itself: the portable one always, the SSE2 one where
// the build and the processor have it (false otherwise).
SysHeaderFormatter portable_sys_header_formatter();
bool sse2_sys_header_formatter(SysHeaderFormatter &formatter);

// The room the whole header of an image of `length` bytes takes, and that
// header, for an image held in memory.
std::size_t sys_header_size(std::int32_t length);
char *put_sys_header(char *dst, const unsigned char *image, std::int32_t length,
                     const SysHeaderFormatter &formatter);

#endif
