// libFuzzer target: random images through the header formatter, and the text
// read back by a decoder that knows only the layout, line by line.

#include "header_writer.h"
#include "header_writer_for_tests.h"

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

// The header of the image, formed whole when `block_lines` is 0, else a
// block of that many lines at a time, as the program forms it.
std::string render(const std::uint8_t *image, std::size_t size, std::size_t block_lines = 0)
{
	const SysHeaderFormatter formatter = sys_header_formatter();
	const auto length = static_cast<std::int32_t>(size);
	if (block_lines == 0) {
		std::string text(sys_header_size(length), '\0');
		char *end = put_sys_header(&text[0], image, length, formatter);
		if (static_cast<std::size_t>(end - text.data()) != text.size())
			fail("the text's size is not sys_header_size", 0);
		return text;
	}
	const std::size_t block = block_lines * sys_header_line_bytes;
	std::string text, room(sys_header_prologue_room + block_lines * sys_header_line_chars +
	                               sys_header_last_line_room,
	                       '\0');
	char *end = put_sys_header_prologue(&room[0], length);
	for (std::size_t at = 0;;) {
		std::size_t count = std::min(block, size - at);
		bool last = at + count == size;
		end = put_sys_header_block(end, image + at, count, last, formatter);
		text.append(room.data(), static_cast<std::size_t>(end - room.data()));
		if (last)
			return text;
		at += count;
		end = &room[0];
	}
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

	// The same image a block at a time, of as many lines as its first byte
	// picks (1 to 256), and of the program's block.
	if (size > 0 && render(data, size, std::size_t{data[0]} + 1) != text)
		fail("an image in blocks gives another text", 0);
	if (render(data, size, sys_header_block_bytes / sys_header_line_bytes) != text)
		fail("an image in the program's blocks gives another text", 0);
	return 0;
}
