#include "header_writer.h"

#include <cstdlib>
#include <cstring>

// The SSE2 line formatter wherever the compiler targets SSE2: always on
// x86-64, and on x86 where GCC or Clang say so with __SSE2__ or MSVC with
// _M_IX86_FP.
#if !defined(DRV2H_PORTABLE_WRITER) && \
	(defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define DRV2H_SSE2_WRITER 1
#include <emmintrin.h>
#endif

namespace {

const int bytes_per_line = 16;
// A data line as written: a quote, sixteen four-character escapes, a quote
// and the newline.
const int line_chars = 1 + 4 * bytes_per_line + 2;
const int lines_per_block = 4096;
// The length line and the declaration at their longest, with the
// terminating zero that snprintf writes.
const int prologue_room = sizeof "#define SYSDATALEN 0x7FFFFFFF\n\n" - 1 +
                          sizeof "unsigned char gcbSYSData[] = \n\n";
// The last data line: a quote, up to sixteen escapes, then "\";\n\n".
const int last_line_room = 1 + 4 * bytes_per_line + 4;

// "\xHH" for every byte value in order, four characters each.
#define ESCAPE_ROW(h)                                                          \
	"\\x" #h "0\\x" #h "1\\x" #h "2\\x" #h "3\\x" #h "4\\x" #h "5\\x" #h "6\\x" #h "7" \
	"\\x" #h "8\\x" #h "9\\x" #h "A\\x" #h "B\\x" #h "C\\x" #h "D\\x" #h "E\\x" #h "F"
const char escapes[] =
	ESCAPE_ROW(0) ESCAPE_ROW(1) ESCAPE_ROW(2) ESCAPE_ROW(3)
	ESCAPE_ROW(4) ESCAPE_ROW(5) ESCAPE_ROW(6) ESCAPE_ROW(7)
	ESCAPE_ROW(8) ESCAPE_ROW(9) ESCAPE_ROW(A) ESCAPE_ROW(B)
	ESCAPE_ROW(C) ESCAPE_ROW(D) ESCAPE_ROW(E) ESCAPE_ROW(F);
#undef ESCAPE_ROW
static_assert(sizeof escapes == 4 * 256 + 1, "one escape per byte value");

char *put_escape(char *dst, unsigned char byte)
{
	std::memcpy(dst, escapes + 4 * std::size_t{byte}, 4);
	return dst + 4;
}

char *put_escapes(char *dst, const unsigned char *src, int count)
{
	for (int i = 0; i < count; i++)
		dst = put_escape(dst, src[i]);
	return dst;
}

#ifdef DRV2H_SSE2_WRITER

// The sixteen escapes of a line at once: each nibble becomes its digit by a
// compare and two adds, and unpacking interleaves the digits with the "\x"
// prefixes.  Gives the same text as the table, at about half the
// instructions.
__m128i hex_digits(__m128i nibbles)
{
	__m128i letters = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
	__m128i digits = _mm_add_epi8(nibbles, _mm_set1_epi8('0'));
	return _mm_add_epi8(digits, _mm_and_si128(letters, _mm_set1_epi8('A' - '0' - 10)));
}

char *put_line_escapes(char *dst, const unsigned char *src)
{
	const __m128i low_nibble = _mm_set1_epi8(0x0F);
	const __m128i prefix = _mm_set1_epi16('\\' | 'x' << 8);
	__m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
	__m128i high = hex_digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble));
	__m128i low = hex_digits(_mm_and_si128(bytes, low_nibble));
	__m128i first_pairs = _mm_unpacklo_epi8(high, low);
	__m128i second_pairs = _mm_unpackhi_epi8(high, low);
	auto *out = reinterpret_cast<__m128i *>(dst);
	_mm_storeu_si128(out, _mm_unpacklo_epi16(prefix, first_pairs));
	_mm_storeu_si128(out + 1, _mm_unpackhi_epi16(prefix, first_pairs));
	_mm_storeu_si128(out + 2, _mm_unpacklo_epi16(prefix, second_pairs));
	_mm_storeu_si128(out + 3, _mm_unpackhi_epi16(prefix, second_pairs));
	return dst + 4 * bytes_per_line;
}

#else

char *put_line_escapes(char *dst, const unsigned char *src)
{
	// Unrolled, a line costs three instructions a byte.
#ifdef __GNUC__
#pragma GCC unroll 16
#endif
	for (int i = 0; i < bytes_per_line; i++)
		dst = put_escape(dst, src[i]);
	return dst;
}

#endif

char *put_full_line(char *dst, const unsigned char *src)
{
	*dst++ = '"';
	dst = put_line_escapes(dst, src);
	*dst++ = '"';
	*dst++ = '\n';
	return dst;
}

// Stops at the first failed write: past a full disk or a file-size limit
// the rest of a large header would only fail again, block by block.
bool put_block(std::FILE *out, const char *block, const char *end)
{
	auto size = static_cast<std::size_t>(end - block);
	return std::fwrite(block, 1, size, out) == size;
}

} // namespace

bool write_sys_header(std::FILE *out, const unsigned char *image,
                      std::int32_t length)
{
	// The whole text goes through one block, so that the stream receives it
	// in pieces of about 270 KiB: the length line and the declaration open
	// the first piece, and the last data line closes the last one.  It is
	// too large for the stack of every caller.
	const std::size_t block_size = prologue_room + lines_per_block * line_chars + last_line_room;
	char *block = static_cast<char *>(std::malloc(block_size));
	if (block == nullptr)
		return false;
	char *dst = block + std::snprintf(block, prologue_room,
	                                  "#define SYSDATALEN 0x%X\n\n"
	                                  "unsigned char gcbSYSData[] = \n\n",
	                                  static_cast<unsigned>(length));

	// Every line but the last holds sixteen bytes.  The last holds the rest,
	// 1 to 16 bytes, or none for an empty image, which still needs a literal
	// to compile.
	std::int32_t full_lines = length > 0 ? (length - 1) / bytes_per_line : 0;
	const unsigned char *src = image;
	bool written = true;
	while (full_lines > 0 && written) {
		int lines = full_lines < lines_per_block ? full_lines
		                                         : lines_per_block;
		for (int i = 0; i < lines; i++) {
			dst = put_full_line(dst, src);
			src += bytes_per_line;
		}
		full_lines -= lines;
		if (full_lines > 0) {
			written = put_block(out, block, dst);
			dst = block;
		}
	}

	if (written) {
		*dst++ = '"';
		dst = put_escapes(dst, src, static_cast<int>(image + length - src));
		std::memcpy(dst, "\";\n\n", 4);
		dst += 4;
		written = put_block(out, block, dst);
	}
	std::free(block);
	return written;
}
