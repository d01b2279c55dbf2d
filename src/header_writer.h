#ifndef DRV2H_HEADER_WRITER_H
#define DRV2H_HEADER_WRITER_H

// Forms the text of the C header for an image of `length` bytes
// (0 <= length < 2^31): the SYSDATALEN macro, then gcbSYSData as lines of
// hexadecimal escapes, sixteen bytes to a line, with the platform's line
// ends (CR LF on Windows) for a file written in binary mode.
//
// The text goes into memory that the caller owns, and nothing here writes,
// allocates or keeps anything between calls.  The caller hands the image
// over a block at a time, in order:
//
//   put_sys_header_prologue            the length line and the declaration
//   put_sys_header_block(..., false)   each block but the last: whole lines
//   put_sys_header_block(..., true)    the last block, perhaps empty: its
//                                      whole lines, the last line of one to
//                                      sixteen bytes (none for an empty
//                                      image) and the closing semicolon
//
// Each function gives the end of the text it formed.

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
inline constexpr char sys_header_line_end[] = "\r\n";
#else
inline constexpr char sys_header_line_end[] = "\n";
#endif
inline constexpr std::size_t sys_header_line_end_chars = sizeof sys_header_line_end - 1;

inline constexpr std::size_t sys_header_line_bytes = 16;
// A data line as written: a quote, sixteen four-character escapes, a quote
// and the line end.
inline constexpr std::size_t sys_header_line_chars =
	1 + 4 * sys_header_line_bytes + 1 + sys_header_line_end_chars;
// The length line and the declaration at their longest, four line ends
// among them.
inline constexpr std::size_t sys_header_prologue_room =
	sizeof "#define SYSDATALEN 0x7FFFFFFF" - 1 + sizeof "unsigned char gcbSYSData[] = " - 1 +
	4 * sys_header_line_end_chars;
// The last data line: a quote, up to sixteen escapes, a quote, a semicolon
// and two line ends.
inline constexpr std::size_t sys_header_last_line_room =
	1 + 4 * sys_header_line_bytes + 2 + 2 * sys_header_line_end_chars;

// The image bytes of a block: whole lines, so that no line is split
// between two blocks.
inline constexpr std::size_t sys_header_block_bytes = 4096 * sys_header_line_bytes;
// The most text one block gives, with the prologue before it and the last
// line after it.
inline constexpr std::size_t sys_header_text_room =
	sys_header_prologue_room +
	sys_header_block_bytes / sys_header_line_bytes * sys_header_line_chars +
	sys_header_last_line_room;

// A way of forming whole lines: `lines` lines of sixteen bytes from `src`.
struct SysHeaderFormatter {
	const char *name;
	char *(*put_lines)(char *dst, const unsigned char *src, std::size_t lines);
};

// The formatter the program uses: SSE2 where the build and the processor
// have it, unless built with DRV2H_PORTABLE_WRITER; the portable one
// otherwise.
SysHeaderFormatter sys_header_formatter();

char *put_sys_header_prologue(char *dst, std::int32_t length);

// The text of `count` bytes: a multiple of sixteen unless `last`.
char *put_sys_header_block(char *dst, const unsigned char *bytes, std::size_t count, bool last,
                           const SysHeaderFormatter &formatter);

#endif
