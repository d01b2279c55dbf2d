// Both formatters against the texts they must produce.

#include "case_name.h"
#include "expected_text.h"
#include "header_writer.h"
#include "header_writer_for_tests.h"
#include "worked_example.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The text with the platform's line ends, which the formatter forms itself.
std::string native(const std::string &text)
{
#ifdef _WIN32
	return with_crlf(text);
#else
	return text;
#endif
}

// Each formatter, run where the build and the processor have it.
struct FormatterCase {
	const char *name;
	bool (*get)(SysHeaderFormatter &formatter);
};

DRV2H_CASE_PRINTS_ITS_NAME(FormatterCase)

bool portable(SysHeaderFormatter &formatter)
{
	formatter = portable_sys_header_formatter();
	return true;
}

const FormatterCase formatter_cases[] = {
	{"portable", portable},
	{"sse2", sse2_sys_header_formatter},
};

// The formatters this build has on this processor: the tables' cases of
// the others are not registered, not skipped one by one.
std::vector<FormatterCase> formatters_here()
{
	std::vector<FormatterCase> here;
	for (const FormatterCase &c : formatter_cases) {
		SysHeaderFormatter formatter;
		if (c.get(formatter))
			here.push_back(c);
	}
	return here;
}

// Bytes past the text's end that no formatter may touch.
const std::size_t guard = 64;
const char untouched = '\x7E';

// The whole header at once, for an image at `image`.
std::string render_whole(const unsigned char *image, std::size_t size,
                         const SysHeaderFormatter &formatter)
{
	auto length = static_cast<std::int32_t>(size);
	std::string room(sys_header_size(length) + guard, untouched);
	char *end = put_sys_header(&room[0], image, length, formatter);
	EXPECT_EQ(static_cast<std::size_t>(end - room.data()), sys_header_size(length))
		<< "sys_header_size and the text disagree";
	EXPECT_EQ(room.substr(room.size() - guard), std::string(guard, untouched))
		<< "the text ran past its size";
	return room.substr(0, static_cast<std::size_t>(end - room.data()));
}

// The header as the program forms it, a block of `block` bytes at a time
// into one buffer of sys_header_text_room, the prologue before the first
// block: each block's text within the room.
std::string render_in_blocks(const Bytes &image, std::size_t block,
                             const SysHeaderFormatter &formatter)
{
	std::string text, room(sys_header_text_room + guard, untouched);
	char *end = put_sys_header_prologue(&room[0], static_cast<std::int32_t>(image.size()));
	std::size_t at = 0;
	for (;;) {
		std::size_t count = std::min(block, image.size() - at);
		bool last = at + count == image.size();
		end = put_sys_header_block(end, image.data() + at, count, last, formatter);
		EXPECT_EQ(room.substr(sys_header_text_room), std::string(guard, untouched))
			<< "a block's text ran past the room";
		text.append(room.data(), static_cast<std::size_t>(end - room.data()));
		if (last)
			return text;
		at += count;
		end = &room[0];
	}
}

// Blocks of one line, of three, and of the program's size.
const std::size_t block_sizes[] = {sys_header_line_bytes, 3 * sys_header_line_bytes,
                                   sys_header_block_bytes};

// The header for an image that starts on a 16-byte boundary, after
// checking that the same image anywhere else in memory, with other bytes
// after it, or formed a block at a time, gives the same text.
std::string render(const Bytes &image, const SysHeaderFormatter &formatter)
{
	const std::uintptr_t alignment = 16;
	Bytes storage(image.size() + 2 * alignment + guard, 0xFF);
	auto base = (reinterpret_cast<std::uintptr_t>(storage.data()) + alignment - 1) &
	            ~(alignment - 1);
	std::string aligned;
	for (std::uintptr_t offset : {0, 1, 7, 15}) {
		auto *copy = reinterpret_cast<unsigned char *>(base + offset);
		std::copy(image.begin(), image.end(), copy);
		std::string text = render_whole(copy, image.size(), formatter);
		if (offset == 0)
			aligned = text;
		else
			EXPECT_EQ(text, aligned) << "image at 16n + " << offset;
	}
	for (std::size_t block : block_sizes)
		EXPECT_EQ(render_in_blocks(image, block, formatter), aligned) << "in blocks of " << block;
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

DRV2H_CASE_PRINTS_ITS_NAME(TextCase)

class HeaderText : public testing::TestWithParam<std::tuple<FormatterCase, TextCase>> {};

TEST_P(HeaderText, IsExact)
{
	const auto &[formatter_case, text_case] = GetParam();
	SysHeaderFormatter formatter;
	ASSERT_TRUE(formatter_case.get(formatter));
	EXPECT_EQ(render(text_case.image, formatter), native(text_case.text));
}

INSTANTIATE_TEST_SUITE_P(Images, HeaderText,
                         testing::Combine(testing::ValuesIn(formatters_here()),
                                          testing::ValuesIn(text_cases())),
                         [](const auto &info) {
	                         return std::string(std::get<0>(info.param).name) + "_" +
	                                std::get<1>(info.param).name;
                         });

// Sizes around the line and the block boundaries (4096 lines, the first
// block's text also holding the length line and the declaration).
class HeaderSize : public testing::TestWithParam<std::tuple<FormatterCase, std::size_t>> {};

TEST_P(HeaderSize, MatchesLayout)
{
	const auto &[formatter_case, size] = GetParam();
	SysHeaderFormatter formatter;
	ASSERT_TRUE(formatter_case.get(formatter));
	Bytes image = counting(size, 7);
	EXPECT_EQ(render(image, formatter), reference(image));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeaderSize,
                         testing::Combine(testing::ValuesIn(formatters_here()),
                                          testing::Values(2, 15, 31, 32, 33, 255, 256, 1000,
                                                          65520, 65535, 65536, 65537, 65552,
                                                          65553, 65569, 131072, 131088,
                                                          131089, 300003)),
                         [](const auto &info) {
	                         return std::string(std::get<0>(info.param).name) + "_" +
	                                std::to_string(std::get<1>(info.param)) + "_bytes";
                         });

class HeaderBytes : public testing::TestWithParam<FormatterCase> {};

TEST_P(HeaderBytes, EveryValueIsTwoUpperCaseDigits)
{
	SysHeaderFormatter formatter;
	ASSERT_TRUE(GetParam().get(formatter));
	Bytes image = counting(256);
	std::string text = render(image, formatter);
	EXPECT_EQ(text, reference(image));
	EXPECT_NE(text.find(native("\"\\xF0\\xF1\\xF2\\xF3\\xF4\\xF5\\xF6\\xF7\\xF8\\xF9\\xFA\\xFB\\xFC\\xFD\\xFE\\xFF\";\n\n")),
	          std::string::npos);
}

TEST_P(HeaderBytes, LengthIsUpperCaseHexWithoutLeadingZeros)
{
	SysHeaderFormatter formatter;
	ASSERT_TRUE(GetParam().get(formatter));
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
		std::string text = render(Bytes(c.length, 1), formatter);
		EXPECT_EQ(text.substr(0, text.find(native(prologue))), native(c.line)) << c.length;
	}
}

INSTANTIATE_TEST_SUITE_P(Formatters, HeaderBytes, testing::ValuesIn(formatters_here()),
                         testing::PrintToStringParamName());

// The largest length's line fills the prologue's room exactly.
TEST(HeaderPrologue, LargestLengthFillsItsRoom)
{
	std::string room(sys_header_prologue_room + guard, untouched);
	char *end = put_sys_header_prologue(&room[0], INT32_MAX);
	EXPECT_EQ(static_cast<std::size_t>(end - room.data()), sys_header_prologue_room);
	EXPECT_EQ(room.substr(0, static_cast<std::size_t>(end - room.data())),
	          native("#define SYSDATALEN 0x7FFFFFFF\n\nunsigned char gcbSYSData[] = \n\n"));
}

// The whole header's size at the largest lengths, where the length line
// is longest, against the layout counted out here in 64 bits.
TEST(HeaderPrologue, SizeOfTheLargestHeaders)
{
	const std::uint64_t line_end = sys_header_line_end_chars;
	for (std::int32_t length : {0x0FFFFFFF, 0x10000000, INT32_MAX}) {
		SCOPED_TRACE(length);
		const auto bytes = static_cast<std::uint64_t>(length);
		const std::uint64_t lines = (bytes - 1) / 16, rest = bytes - 16 * lines;
		const std::uint64_t digits = length >= 0x10000000 ? 8 : 7;
		const std::uint64_t expected =
			(sizeof "#define SYSDATALEN 0x" - 1) + digits + 2 * line_end +
			(sizeof "unsigned char gcbSYSData[] = " - 1) + 2 * line_end +
			lines * (1 + 64 + 1 + line_end) + 1 + 4 * rest + 2 + 2 * line_end;
		if (expected > SIZE_MAX)
			GTEST_SKIP() << "a header this large has no size here";
		EXPECT_EQ(sys_header_size(length), expected);
	}
}

// The program forms its text with the SSE2 formatter wherever that one
// runs, and with the portable one elsewhere.
TEST(HeaderFormatter, ProgramTakesSse2WhereItRuns)
{
	SysHeaderFormatter sse2;
	const char *expected =
		sse2_sys_header_formatter(sse2) ? sse2.name : portable_sys_header_formatter().name;
	EXPECT_STREQ(sys_header_formatter().name, expected);
}

// What says "sse2" forms its lines with a function of its own, and the
// program takes that function, not only that name.
TEST(HeaderFormatter, Sse2NameGoesWithItsOwnFunction)
{
	SysHeaderFormatter sse2;
	if (!sse2_sys_header_formatter(sse2))
		GTEST_SKIP() << "no SSE2 formatter in this build or on this processor";
	EXPECT_NE(sse2.put_lines, portable_sys_header_formatter().put_lines);
	EXPECT_EQ(sys_header_formatter().put_lines, sse2.put_lines);
}

} // namespace
