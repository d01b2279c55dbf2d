#include "header_writer.h"

#include <cstdlib>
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

// The header file is written in binary mode, so the writer forms the
// platform's line end itself.
#ifdef _WIN32
const char line_end[] = "\r\n";
#else
const char line_end[] = "\n";
#endif
const int line_end_chars = sizeof line_end - 1;

const int bytes_per_line = 16;
// A data line as written: a quote, sixteen four-character escapes, a quote
// and the line end.
const int line_chars = 1 + 4 * bytes_per_line + 1 + line_end_chars;
const int lines_per_block = static_cast<int>(sys_header_block_bytes / bytes_per_line);
static_assert(sys_header_block_bytes % bytes_per_line == 0, "a block holds whole lines");
// The length line and the declaration at their longest, four line ends
// among them, with the terminating zero that snprintf writes.
const int prologue_room = sizeof "#define SYSDATALEN 0x7FFFFFFF" - 1 +
                          sizeof "unsigned char gcbSYSData[] = " + 4 * line_end_chars;
// The last data line: a quote, up to sixteen escapes, a quote, a semicolon
// and two line ends.
const int last_line_room = 1 + 4 * bytes_per_line + 2 + 2 * line_end_chars;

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

char *put_text(char *dst, const char *text, int chars)
{
	std::memcpy(dst, text, static_cast<std::size_t>(chars));
	return dst + chars;
}

char *put_line_end(char *dst)
{
	return put_text(dst, line_end, line_end_chars);
}

char *put_escape(char *dst, unsigned char byte)
{
	return put_text(dst, escapes + 4 * std::size_t{byte}, 4);
}

char *put_escapes(char *dst, const unsigned char *src, int count)
{
	for (int i = 0; i < count; i++)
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

SSE2_FUNCTION char *put_full_lines_sse2(char *dst, const unsigned char *src, int lines)
{
	const __m128i low_nibble = _mm_set1_epi8(0x0F);
	const __m128i prefix = _mm_set1_epi16('\\' | 'x' << 8);
	for (int i = 0; i < lines; i++, src += bytes_per_line) {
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

#ifndef DRV2H_SSE2_ALWAYS

char *put_full_lines_portable(char *dst, const unsigned char *src, int lines)
{
	for (int i = 0; i < lines; i++, src += bytes_per_line) {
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

#endif

using FullLineWriter = char *(*)(char *dst, const unsigned char *src, int lines);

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

FullLineWriter choose_full_line_writer()
{
#if defined(DRV2H_SSE2_ALWAYS)
	return put_full_lines_sse2;
#elif defined(DRV2H_SSE2_CHECKED)
	return processor_has_sse2() ? put_full_lines_sse2 : put_full_lines_portable;
#else
	return put_full_lines_portable;
#endif
}

// Stops at the first failed write: past a full disk or a file-size limit
// the rest of a large header would only fail again, block by block.
bool put_block(std::FILE *out, const char *block, const char *end)
{
	auto size = static_cast<std::size_t>(end - block);
	return std::fwrite(block, 1, size, out) == size;
}

// The block as it will be written: the length line and the declaration
// open the first one, the last data line closes the last one.  It is too
// large for the stack of every caller.
const std::size_t block_size = prologue_room + lines_per_block * line_chars + last_line_room;

// Writes the block once it holds its lines.
void write_full_block(SysHeaderWriter &writer, std::FILE *out)
{
	if (writer.lines_in_block < lines_per_block || writer.failed)
		return;
	writer.failed = !put_block(out, writer.block, writer.text_end);
	writer.text_end = writer.block;
	writer.lines_in_block = 0;
}

} // namespace

bool begin_sys_header(SysHeaderWriter &writer, std::int32_t length)
{
	writer = SysHeaderWriter{};
	writer.block = static_cast<char *>(std::malloc(block_size));
	if (writer.block == nullptr)
		return false;
	writer.text_end = writer.block + std::snprintf(writer.block, prologue_room,
	                                               "#define SYSDATALEN 0x%X%s%s"
	                                               "unsigned char gcbSYSData[] = %s%s",
	                                               static_cast<unsigned>(length), line_end,
	                                               line_end, line_end, line_end);
	// Every line but the last holds sixteen bytes.  The last holds the rest,
	// 1 to 16 bytes, or none for an empty image, which still needs a literal
	// to compile.
	writer.full_lines_left = length > 0 ? (length - 1) / bytes_per_line : 0;
	writer.put_full_lines = choose_full_line_writer();
	return true;
}

bool put_sys_header(SysHeaderWriter &writer, std::FILE *out, const unsigned char *bytes,
                    std::size_t count)
{
	const FullLineWriter put_full_lines = writer.put_full_lines;
	while (count > 0 && !writer.failed) {
		if (writer.line_bytes > 0 || writer.full_lines_left == 0 || count < bytes_per_line) {
			// A line that comes in pieces, or the last line, which is
			// formed at the end.
			auto room = static_cast<std::size_t>(bytes_per_line - writer.line_bytes);
			std::size_t taken = count < room ? count : room;
			std::memcpy(writer.line + writer.line_bytes, bytes, taken);
			writer.line_bytes += static_cast<int>(taken);
			bytes += taken;
			count -= taken;
			if (writer.line_bytes < bytes_per_line || writer.full_lines_left == 0) {
				if (writer.full_lines_left == 0)
					break;
				continue;
			}
			writer.text_end = put_full_lines(writer.text_end, writer.line, 1);
			writer.line_bytes = 0;
			writer.full_lines_left--;
			writer.lines_in_block++;
			write_full_block(writer, out);
			continue;
		}
		std::size_t lines = count / bytes_per_line;
		auto block_room = static_cast<std::size_t>(lines_per_block - writer.lines_in_block);
		if (lines > block_room)
			lines = block_room;
		if (lines > static_cast<std::size_t>(writer.full_lines_left))
			lines = static_cast<std::size_t>(writer.full_lines_left);
		writer.text_end = put_full_lines(writer.text_end, bytes, static_cast<int>(lines));
		bytes += lines * bytes_per_line;
		count -= lines * bytes_per_line;
		writer.full_lines_left -= static_cast<std::int32_t>(lines);
		writer.lines_in_block += static_cast<int>(lines);
		write_full_block(writer, out);
	}
	return !writer.failed;
}

bool end_sys_header(SysHeaderWriter &writer, std::FILE *out)
{
	if (!writer.failed) {
		char *dst = writer.text_end;
		*dst++ = '"';
		dst = put_escapes(dst, writer.line, writer.line_bytes);
		dst = put_text(dst, "\";", 2);
		dst = put_line_end(dst);
		dst = put_line_end(dst);
		writer.failed = !put_block(out, writer.block, dst);
	}
	bool written = !writer.failed;
	discard_sys_header(writer);
	return written;
}

void discard_sys_header(SysHeaderWriter &writer)
{
	std::free(writer.block);
	writer.block = nullptr;
	writer.text_end = nullptr;
}

bool write_sys_header(std::FILE *out, const unsigned char *image, std::int32_t length)
{
	SysHeaderWriter writer;
	if (!begin_sys_header(writer, length))
		return false;
	(void)put_sys_header(writer, out, image, static_cast<std::size_t>(length));
	return end_sys_header(writer, out);
}
