#include "header_writer.h"
#include "header_writer_for_tests.h"

#include <cstdio>
#include <cstring>

// The SSE2 line formatter: always where the compiler targets SSE2 (x86-64;
// x86 where GCC or Clang define __SSE2__ or MSVC sets _M_IX86_FP), and on
// other x86 builds, such as the 32-bit Windows one, where the processor
// running the program has it.
#if !defined(DRV2H_PORTABLE_WRITER)
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define DRV2H_SSE2_ALWAYS 1
#elif defined(__i386__) || defined(_M_IX86)
#define DRV2H_SSE2_CHECKED 1
#endif
#endif

#if defined(DRV2H_SSE2_ALWAYS) || defined(DRV2H_SSE2_CHECKED)
#include <emmintrin.h>
#if defined(DRV2H_SSE2_CHECKED) && (defined(__GNUC__) || defined(__clang__))
#define SSE2_FUNCTION __attribute__((target("sse2")))
#else
#define SSE2_FUNCTION
#endif
#if defined(DRV2H_SSE2_CHECKED) && defined(_MSC_VER)
#include <intrin.h>
#endif
#endif

namespace {

constexpr int bytes_per_line = static_cast<int>(sys_header_line_bytes);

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

char *put_text(char *dst, const char *text, std::size_t chars)
{
	std::memcpy(dst, text, chars);
	return dst + chars;
}

char *put_line_end(char *dst)
{
	return put_text(dst, sys_header_line_end, sys_header_line_end_chars);
}

char *put_escape(char *dst, unsigned char byte)
{
	return put_text(dst, escapes + 4 * std::size_t{byte}, 4);
}

char *put_escapes(char *dst, const unsigned char *src, std::size_t count)
{
	for (std::size_t i = 0; i < count; i++)
		dst = put_escape(dst, src[i]);
	return dst;
}

#if defined(DRV2H_SSE2_ALWAYS) || defined(DRV2H_SSE2_CHECKED)

// The sixteen escapes of a line at once: each nibble becomes its digit by a
// compare and two adds, and unpacking interleaves the digits with the "\x"
// prefixes.  Gives the same text as the table, in fewer instructions.
SSE2_FUNCTION __m128i hex_digits(__m128i nibbles)
{
	__m128i letters = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
	__m128i digits = _mm_add_epi8(nibbles, _mm_set1_epi8('0'));
	return _mm_add_epi8(digits, _mm_and_si128(letters, _mm_set1_epi8('A' - '0' - 10)));
}

SSE2_FUNCTION char *put_full_lines_sse2(char *dst, const unsigned char *src, std::size_t lines)
{
	const __m128i low_nibble = _mm_set1_epi8(0x0F);
	const __m128i prefix = _mm_set1_epi16('\\' | 'x' << 8);
	for (std::size_t i = 0; i < lines; i++, src += bytes_per_line) {
		__m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
		__m128i high = hex_digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble));
		__m128i low = hex_digits(_mm_and_si128(bytes, low_nibble));
		__m128i first_pairs = _mm_unpacklo_epi8(high, low);
		__m128i second_pairs = _mm_unpackhi_epi8(high, low);
		*dst++ = '"';
		auto *out = reinterpret_cast<__m128i *>(dst);
		_mm_storeu_si128(out, _mm_unpacklo_epi16(prefix, first_pairs));
		_mm_storeu_si128(out + 1, _mm_unpackhi_epi16(prefix, first_pairs));
		_mm_storeu_si128(out + 2, _mm_unpacklo_epi16(prefix, second_pairs));
		_mm_storeu_si128(out + 3, _mm_unpackhi_epi16(prefix, second_pairs));
		dst += 4 * bytes_per_line;
		*dst++ = '"';
		dst = put_line_end(dst);
	}
	return dst;
}

#endif

char *put_full_lines_portable(char *dst, const unsigned char *src, std::size_t lines)
{
	for (std::size_t i = 0; i < lines; i++, src += bytes_per_line) {
		*dst++ = '"';
		// Unrolled: the loop's own count and branch would cost as much as
		// the copy of an escape.
#ifdef __GNUC__
#pragma GCC unroll 16
#endif
		for (int j = 0; j < bytes_per_line; j++)
			dst = put_escape(dst, src[j]);
		*dst++ = '"';
		dst = put_line_end(dst);
	}
	return dst;
}

#ifdef DRV2H_SSE2_CHECKED
bool processor_has_sse2()
{
#ifdef _MSC_VER
	int registers[4];
	__cpuid(registers, 1);
	return (registers[3] & (1 << 26)) != 0;
#else
	return __builtin_cpu_supports("sse2");
#endif
}
#endif

// Every line but the last holds sixteen bytes; the last holds the rest, 1
// to 16 bytes, or none for an empty image, which still needs a literal to
// compile.
std::size_t full_lines_of_last_block(std::size_t count)
{
	return count > 0 ? (count - 1) / sys_header_line_bytes : 0;
}

} // namespace

SysHeaderFormatter portable_sys_header_formatter()
{
	return {"portable", put_full_lines_portable};
}

bool sse2_sys_header_formatter(SysHeaderFormatter &formatter)
{
#if defined(DRV2H_SSE2_ALWAYS)
	formatter = {"sse2", put_full_lines_sse2};
	return true;
#elif defined(DRV2H_SSE2_CHECKED)
	if (!processor_has_sse2())
		return false;
	formatter = {"sse2", put_full_lines_sse2};
	return true;
#else
	(void)formatter;
	return false;
#endif
}

SysHeaderFormatter sys_header_formatter()
{
	SysHeaderFormatter formatter = portable_sys_header_formatter();
	(void)sse2_sys_header_formatter(formatter);
	return formatter;
}

char *put_sys_header_prologue(char *dst, std::int32_t length)
{
	char prologue[sys_header_prologue_room + 1];
	int chars = std::snprintf(prologue, sizeof prologue,
	                          "#define SYSDATALEN 0x%X%s%sunsigned char gcbSYSData[] = %s%s",
	                          static_cast<unsigned>(length), sys_header_line_end,
	                          sys_header_line_end, sys_header_line_end, sys_header_line_end);
	return put_text(dst, prologue, static_cast<std::size_t>(chars));
}

char *put_sys_header_block(char *dst, const unsigned char *bytes, std::size_t count, bool last,
                           const SysHeaderFormatter &formatter)
{
	if (!last)
		return formatter.put_lines(dst, bytes, count / sys_header_line_bytes);
	std::size_t lines = full_lines_of_last_block(count);
	dst = formatter.put_lines(dst, bytes, lines);
	std::size_t rest = count - lines * sys_header_line_bytes;
	*dst++ = '"';
	dst = put_escapes(dst, bytes + lines * sys_header_line_bytes, rest);
	dst = put_text(dst, "\";", 2);
	dst = put_line_end(dst);
	return put_line_end(dst);
}

std::size_t sys_header_size(std::int32_t length)
{
	char prologue[sys_header_prologue_room];
	auto count = static_cast<std::size_t>(length);
	std::size_t lines = full_lines_of_last_block(count);
	std::size_t rest = count - lines * sys_header_line_bytes;
	return static_cast<std::size_t>(put_sys_header_prologue(prologue, length) - prologue) +
	       lines * sys_header_line_chars + 1 + 4 * rest + 2 + 2 * sys_header_line_end_chars;
}

char *put_sys_header(char *dst, const unsigned char *image, std::int32_t length,
                     const SysHeaderFormatter &formatter)
{
	dst = put_sys_header_prologue(dst, length);
	return put_sys_header_block(dst, image, static_cast<std::size_t>(length), true, formatter);
}
