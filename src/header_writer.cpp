#include "header_writer.h"

#include <cstring>

#if defined(__SSE2__) && !defined(DRV2H_PORTABLE_WRITER)
#include <emmintrin.h>
#endif

namespace {

const int bytes_per_line = 16;
// A data line as written: a quote, sixteen four-character escapes, a quote
// and the newline.
const int line_chars = 1 + 4 * bytes_per_line + 2;
const int lines_per_block = 1024;

struct escape_table {
	char text[256][4];
};

// "\xHH" for every byte value, built once at compile time.
constexpr escape_table make_escape_table()
{
	const char digits[] = "0123456789ABCDEF";
	escape_table table{};
	for (int b = 0; b < 256; b++) {
		table.text[b][0] = '\\';
		table.text[b][1] = 'x';
		table.text[b][2] = digits[b >> 4];
		table.text[b][3] = digits[b & 15];
	}
	return table;
}

constexpr escape_table escapes = make_escape_table();

char *put_escapes(char *dst, const unsigned char *src, int count)
{
	for (int i = 0; i < count; i++) {
		std::memcpy(dst, escapes.text[src[i]], 4);
		dst += 4;
	}
	return dst;
}

#if defined(__SSE2__) && !defined(DRV2H_PORTABLE_WRITER)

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
	return put_escapes(dst, src, bytes_per_line);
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

} // namespace

void write_sys_header(std::FILE *out, const unsigned char *image,
                      std::int32_t length)
{
	std::fprintf(out, "#define SYSDATALEN 0x%X\n\n",
	             static_cast<unsigned>(length));
	std::fputs("unsigned char gcbSYSData[] = \n\n", out);

	// Every line but the last holds sixteen bytes.  The last holds the rest,
	// 1 to 16 bytes, or none for an empty image, which still needs a literal
	// to compile.
	std::int32_t full_lines = length > 0 ? (length - 1) / bytes_per_line : 0;
	const unsigned char *src = image;
	char block[lines_per_block * line_chars];
	while (full_lines > 0) {
		int lines = full_lines < lines_per_block ? full_lines
		                                         : lines_per_block;
		char *dst = block;
		for (int i = 0; i < lines; i++) {
			dst = put_full_line(dst, src);
			src += bytes_per_line;
		}
		std::fwrite(block, 1, dst - block, out);
		full_lines -= lines;
	}

	char *dst = block;
	*dst++ = '"';
	dst = put_escapes(dst, src, static_cast<int>(image + length - src));
	std::memcpy(dst, "\";\n\n", 4);
	dst += 4;
	std::fwrite(block, 1, dst - block, out);
}
