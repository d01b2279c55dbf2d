#ifndef DRV2H_HEADER_WRITER_H
#define DRV2H_HEADER_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Writes the C header for an image of `length` bytes (0 <= length < 2^31):
// the SYSDATALEN macro, then gcbSYSData as lines of hexadecimal escapes,
// sixteen bytes to a line, with the platform's line ends (CR LF on Windows)
// for a stream opened in binary mode.  The stream is neither flushed nor
// closed here.
//
// The image may come in pieces of any size: begin_sys_header, then
// put_sys_header for each piece in order, then end_sys_header.  The text
// goes to the stream a block at a time, one write per
// sys_header_block_bytes of image.  Every function that writes gives false
// once a write has failed; the text on the stream is then incomplete.

// The image bytes that make one block of text: whole lines, so that pieces
// of this size never leave a line between two blocks.
inline constexpr std::size_t sys_header_block_bytes = 4096 * 16;

// A header on its way to a stream: the writer's block of text and where
// the image has got to.
struct SysHeaderWriter {
	char *block = nullptr;
	char *text_end = nullptr;
	std::int32_t full_lines_left = 0;
	int lines_in_block = 0;
	unsigned char line[16] = {};
	int line_bytes = 0;
	bool failed = false;
	// The line formatter this processor takes.
	char *(*put_full_lines)(char *dst, const unsigned char *src, int lines) = nullptr;
};

// Allocates the writer's block and forms the length line and the
// declaration; false when the block cannot be allocated.
bool begin_sys_header(SysHeaderWriter &writer, std::int32_t length);

// The next `count` bytes of the image; bytes past its length are ignored.
bool put_sys_header(SysHeaderWriter &writer, std::FILE *out, const unsigned char *bytes,
                    std::size_t count);

// Writes the last line and frees the block.  The image must be complete.
bool end_sys_header(SysHeaderWriter &writer, std::FILE *out);

// Frees the block of a header given up before its end.
void discard_sys_header(SysHeaderWriter &writer);

// The whole header of an image held in memory.  False also when the
// writer's block cannot be allocated.
bool write_sys_header(std::FILE *out, const unsigned char *image, std::int32_t length);

#endif
