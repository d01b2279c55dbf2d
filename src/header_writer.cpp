#include "header_writer.h"

#include <cstring>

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

char *put_full_line(char *dst, const unsigned char *src)
{
	*dst++ = '"';
	dst = put_escapes(dst, src, bytes_per_line);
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
