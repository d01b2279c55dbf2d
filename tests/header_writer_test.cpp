// The header writer against the texts it must produce.

#include "header_writer.h"
#include "expected_text.h"
#include "worked_example.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The text with the platform's line ends, which the writer forms itself.
std::string native(const std::string &text)
{
#ifdef _WIN32
	return with_crlf(text);
#else
	return text;
#endif
}

// What a stream, opened in binary as the program opens the header, got.
std::string stream_text(std::FILE *out)
{
	EXPECT_EQ(std::ferror(out), 0);
	std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
	std::rewind(out);
	EXPECT_EQ(std::fread(&text[0], 1, text.size(), out), text.size());
	std::fclose(out);
	return text;
}

std::string render_at(const unsigned char *image, std::size_t size)
{
	std::FILE *out = std::tmpfile();
	EXPECT_NE(out, nullptr);
	EXPECT_TRUE(write_sys_header(out, image, static_cast<std::int32_t>(size)));
	return stream_text(out);
}

// The header of an image handed to the writer in pieces of `piece` bytes.
std::string render_in_pieces(const Bytes &image, std::size_t piece)
{
	std::FILE *out = std::tmpfile();
	EXPECT_NE(out, nullptr);
	SysHeaderWriter writer;
	EXPECT_TRUE(begin_sys_header(writer, static_cast<std::int32_t>(image.size())));
	for (std::size_t at = 0; at < image.size(); at += piece)
		EXPECT_TRUE(put_sys_header(writer, out, image.data() + at,
		                           std::min(piece, image.size() - at)));
	EXPECT_TRUE(end_sys_header(writer, out));
	return stream_text(out);
}

// Pieces of every awkward size: single bytes, short of a line, past one,
// and a block and a byte.
const std::size_t piece_sizes[] = {1, 15, 17, sys_header_block_bytes + 1};

// The header for an image that starts on a 16-byte boundary, after
// checking that the same image anywhere else in memory, or handed over in
// pieces, gives the same text.
std::string render(const Bytes &image)
{
	const std::uintptr_t alignment = 16;
	Bytes storage(image.size() + 2 * alignment);
	auto base = (reinterpret_cast<std::uintptr_t>(storage.data()) + alignment - 1) &
	            ~(alignment - 1);
	std::string aligned;
	for (std::uintptr_t offset : {0, 1, 7, 15}) {
		auto *copy = reinterpret_cast<unsigned char *>(base + offset);
		std::copy(image.begin(), image.end(), copy);
		std::string text = render_at(copy, image.size());
		if (offset == 0)
			aligned = text;
		else
			EXPECT_EQ(text, aligned) << "image at 16n + " << offset;
	}
	for (std::size_t piece : piece_sizes)
		EXPECT_EQ(render_in_pieces(image, piece), aligned) << "in pieces of " << piece;
	return aligned;
}

Bytes counting(std::size_t n, unsigned step = 1)
{
	Bytes image(n);
	for (std::size_t i = 0; i < n; i++)
		image[i] = static_cast<unsigned char>(i * step + 3 * (i >> 8));
	return image;
}

std::string reference(const Bytes &image)
{
	return native(reference_header(image.data(), image.size()));
}

struct TextCase {
	const char *name;
	Bytes image;
	const char *text;
};

const char prologue[] = "unsigned char gcbSYSData[] = \n\n";

std::vector<TextCase> text_cases()
{
	return {
		{"empty", {},
		 "#define SYSDATALEN 0x0\n\nunsigned char gcbSYSData[] = \n\n\"\";\n\n"},
		{"one_byte", {0xFF},
		 "#define SYSDATALEN 0x1\n\nunsigned char gcbSYSData[] = \n\n\"\\xFF\";\n\n"},
		{"worked_example", counting(20), worked_example_header},
		{"one_full_line", Bytes(16, 0xA5),
		 "#define SYSDATALEN 0x10\n\nunsigned char gcbSYSData[] = \n\n"
		 "\"\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\\xA5\";\n\n"},
		{"seventeen_bytes", Bytes(17, 0x5A),
		 "#define SYSDATALEN 0x11\n\nunsigned char gcbSYSData[] = \n\n"
		 "\"\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\\x5A\"\n"
		 "\"\\x5A\";\n\n"},
		{"line_end_bytes_are_escaped", {0x0D, 0x0A, 0x1A, 0x00, 0x80, 0x7F},
		 "#define SYSDATALEN 0x6\n\nunsigned char gcbSYSData[] = \n\n"
		 "\"\\x0D\\x0A\\x1A\\x00\\x80\\x7F\";\n\n"},
	};
}

void PrintTo(const TextCase &c, std::ostream *os)
{
	*os << c.name;
}

class HeaderText : public testing::TestWithParam<TextCase> {};

TEST_P(HeaderText, IsExact)
{
	EXPECT_EQ(render(GetParam().image), native(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Images, HeaderText, testing::ValuesIn(text_cases()),
                         testing::PrintToStringParamName());

// Sizes around the line and the writer's block boundaries (4096 lines, the
// first block also holding the length line and the declaration).
class HeaderSize : public testing::TestWithParam<std::size_t> {};

TEST_P(HeaderSize, MatchesLayout)
{
	Bytes image = counting(GetParam(), 7);
	EXPECT_EQ(render(image), reference(image));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeaderSize,
                         testing::Values(2, 15, 31, 32, 33, 255, 256, 1000,
                                         65520, 65535, 65536, 65537, 65552,
                                         65553, 65569, 131088, 131089,
                                         300003),
                         [](const auto &info) { return std::to_string(info.param) + "_bytes"; });

TEST(HeaderBytes, EveryValueIsTwoUpperCaseDigits)
{
	Bytes image = counting(256);
	std::string text = render(image);
	EXPECT_EQ(text, reference(image));
	EXPECT_NE(text.find(native("\"\\xF0\\xF1\\xF2\\xF3\\xF4\\xF5\\xF6\\xF7\\xF8\\xF9\\xFA\\xFB\\xFC\\xFD\\xFE\\xFF\";\n\n")),
	          std::string::npos);
}

TEST(HeaderLength, IsUpperCaseHexWithoutLeadingZeros)
{
	struct {
		std::size_t length;
		const char *line;
	} cases[] = {
		{10, "#define SYSDATALEN 0xA\n\n"},
		{171, "#define SYSDATALEN 0xAB\n\n"},
		{4096, "#define SYSDATALEN 0x1000\n\n"},
		{65535, "#define SYSDATALEN 0xFFFF\n\n"},
	};
	for (const auto &c : cases) {
		std::string text = render(Bytes(c.length, 1));
		EXPECT_EQ(text.substr(0, text.find(native(prologue))), native(c.line)) << c.length;
	}
}

} // namespace
