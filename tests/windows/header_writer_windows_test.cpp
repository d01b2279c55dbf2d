// The formatters as the Windows program takes them, built for Windows and
// run under Wine: SSE2 wherever the processor has it (on 32-bit x86 only a
// check at run time tells), and its text the portable one's.

#include "header_writer.h"
#include "header_writer_for_tests.h"
#include "windows_unit.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

void sse2_where_the_processor_has_it()
{
	const bool has_sse2 = IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE) != 0;
	UNIT_EXPECT(std::strcmp(sys_header_formatter().name, has_sse2 ? "sse2" : "portable") == 0);
}

// What says "sse2" forms its lines with a function of its own.
void sse2_name_goes_with_its_own_function()
{
	SysHeaderFormatter sse2;
	if (!sse2_sys_header_formatter(sse2))
		UNIT_SKIP("no SSE2 here");
	UNIT_EXPECT(sse2.put_lines != portable_sys_header_formatter().put_lines);
	UNIT_EXPECT(sys_header_formatter().put_lines == sse2.put_lines);
}

// Every byte value, at every place of a line, through both.
void sse2_text_is_the_portable_text()
{
	SysHeaderFormatter sse2;
	if (!sse2_sys_header_formatter(sse2))
		UNIT_SKIP("no SSE2 here");
	const SysHeaderFormatter portable = portable_sys_header_formatter();
	const std::int32_t length = 256 * 17 + 5;
	static unsigned char image[length];
	for (std::int32_t i = 0; i < length; i++)
		image[i] = static_cast<unsigned char>(i * 7 + i / 256);
	const std::size_t room = sys_header_size(length);
	char *expected = static_cast<char *>(std::malloc(room));
	char *got = static_cast<char *>(std::malloc(room));
	UNIT_ASSERT(expected != nullptr && got != nullptr);
	const char *expected_end = put_sys_header(expected, image, length, portable);
	const char *got_end = put_sys_header(got, image, length, sse2);
	UNIT_EXPECT(got_end - got == expected_end - expected);
	UNIT_EXPECT(std::memcmp(got, expected, static_cast<std::size_t>(expected_end - expected)) == 0);
	std::free(expected);
	std::free(got);
}

const UnitCase cases[] = {
	{"Formatter.Sse2WhereTheProcessorHasIt", sse2_where_the_processor_has_it},
	{"Formatter.Sse2TextIsThePortableText", sse2_text_is_the_portable_text},
	{"Formatter.Sse2NameGoesWithItsOwnFunction", sse2_name_goes_with_its_own_function},
};

} // namespace

int main(int argc, char **argv)
{
	return run_unit_cases(cases, argc, argv);
}
