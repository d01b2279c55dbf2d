// libFuzzer target: random images through the header writer, and the text
// read back by a decoder that knows only the layout, line by line.

#include "header_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, std::size_t line)
{
	std::fprintf(stderr, "header layout broken at line %zu: %s\n", line, what);
	std::abort();
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::size_t start = 0;
	while (start < text.size()) {
		std::size_t end = text.find('\n', start);
		if (end == std::string::npos)
			fail("text does not end with a newline", lines.size() + 1);
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return lines;
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1; // lower case is wrong too
}

std::size_t parse_length(const std::string &line)
{
	const std::string prefix = "#define SYSDATALEN 0x";
	if (line.compare(0, prefix.size(), prefix) != 0 || line.size() == prefix.size())
		fail("length line", 1);
	std::string digits = line.substr(prefix.size());
	if (digits.size() > 1 && digits[0] == '0')
		fail("leading zero in length", 1);
	std::size_t length = 0;
	for (char c : digits) {
		int v = hex_value(c);
		if (v < 0 || length > 0x7FFFFFF)
			fail("length digits", 1);
		length = length * 16 + static_cast<std::size_t>(v);
	}
	return length;
}

// One data line: a quote, `count` escapes, a quote, and `tail` after it.
void parse_data_line(const std::string &line, std::size_t count, const char *tail,
                     std::size_t number, std::vector<std::uint8_t> &bytes)
{
	if (line.size() != 2 + 4 * count + std::strlen(tail) || line[0] != '"')
		fail("data line length or opening quote", number);
	for (std::size_t i = 0; i < count; i++) {
		const char *escape = line.c_str() + 1 + 4 * i;
		int high = hex_value(escape[2]), low = hex_value(escape[3]);
		if (escape[0] != '\\' || escape[1] != 'x' || high < 0 || low < 0)
			fail("escape", number);
		bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
	}
	if (line[1 + 4 * count] != '"' || line.compare(2 + 4 * count, std::string::npos, tail) != 0)
		fail("end of data line", number);
}

std::vector<std::uint8_t> decode(const std::string &text)
{
	std::vector<std::string> lines = split_lines(text);
	if (lines.size() < 6)
		fail("too few lines", lines.size());
	std::size_t length = parse_length(lines[0]);
	if (!lines[1].empty() || lines[2] != "unsigned char gcbSYSData[] = " || !lines[3].empty())
		fail("lines 2 to 4", 2);
	std::size_t data_lines = length == 0 ? 1 : (length + 15) / 16;
	if (lines.size() != 4 + data_lines + 1 || !lines.back().empty())
		fail("line count or final empty line", lines.size());
	std::vector<std::uint8_t> bytes;
	for (std::size_t i = 0; i < data_lines; i++) {
		bool last = i + 1 == data_lines;
		std::size_t count = last ? length - 16 * i : 16;
		parse_data_line(lines[4 + i], count, last ? ";" : "", 5 + i, bytes);
	}
	return bytes;
}

// The header of the image, handed to the writer whole when `pieces` is
// empty, else in pieces of the sizes it lists in turn, again and again.
std::string render(const std::uint8_t *image, std::size_t size,
                   const std::vector<std::size_t> &pieces = {})
{
	char *text = nullptr;
	std::size_t text_size = 0;
	std::FILE *out = open_memstream(&text, &text_size);
	if (out == nullptr)
		std::abort();
	bool written;
	if (pieces.empty()) {
		written = write_sys_header(out, image, static_cast<std::int32_t>(size));
	} else {
		SysHeaderWriter writer;
		if (!begin_sys_header(writer, static_cast<std::int32_t>(size)))
			std::abort();
		written = true;
		for (std::size_t at = 0, i = 0; at < size; i++) {
			std::size_t piece = std::min(pieces[i % pieces.size()], size - at);
			written = put_sys_header(writer, out, image + at, piece) && written;
			at += piece;
		}
		written = end_sys_header(writer, out) && written;
	}
	if (!written || std::ferror(out) != 0)
		fail("stream error", 0);
	std::fclose(out);
	std::string rendered(text, text_size);
	std::free(text);
	return rendered;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string text = render(data, size);
	std::vector<std::uint8_t> decoded = decode(text);
	if (decoded.size() != size || (size > 0 && std::memcmp(decoded.data(), data, size) != 0))
		fail("decoded bytes differ from the image", 0);

	// The same image off a 16-byte boundary, by an offset the input picks.
	const std::size_t alignment = 16;
	std::vector<std::uint8_t> storage(size + 2 * alignment);
	auto base = (reinterpret_cast<std::uintptr_t>(storage.data()) + alignment - 1) &
	            ~std::uintptr_t{alignment - 1};
	auto *moved = reinterpret_cast<std::uint8_t *>(base + 1 + size % (alignment - 1));
	if (size > 0)
		std::memcpy(moved, data, size);
	if (render(moved, size) != text)
		fail("an unaligned image gives another text", 0);

	// The same image in pieces whose sizes the input picks (its first bytes,
	// 1 to 256 each), then in pieces of a block and a byte.
	std::vector<std::size_t> pieces;
	for (std::size_t i = 0; i < size && i < 4; i++)
		pieces.push_back(std::size_t{data[i]} + 1);
	if (!pieces.empty() && render(data, size, pieces) != text)
		fail("an image in pieces gives another text", 0);
	if (render(data, size, {sys_header_block_bytes + 1}) != text)
		fail("an image in blocks and a byte gives another text", 0);
	return 0;
}
