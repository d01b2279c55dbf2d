#ifndef DRV2H_EXPECTED_TEXT_H
#define DRV2H_EXPECTED_TEXT_H

// What the tests expect the header to hold, built the slow, obvious way.

#include <cstddef>
#include <cstdio>
#include <string>

// The header for an image as the layout defines it, with LF line ends:
// escapes appended one at a time, a quote and a newline opening each group
// of sixteen.
inline std::string reference_header(const unsigned char *image, std::size_t size)
{
	char piece[64];
	std::snprintf(piece, sizeof piece, "#define SYSDATALEN 0x%zX\n\n", size);
	std::string text = piece;
	text += "unsigned char gcbSYSData[] = \n";
	if (size == 0)
		text += "\n\"";
	// Each escape from a table of the digits: an snprintf a byte made the
	// suites spend seconds on their largest images.
	static const char digits[] = "0123456789ABCDEF";
	text.reserve(text.size() + size * 4 + size / 16 * 3 + 8);
	for (std::size_t i = 0; i < size; i++) {
		if (i % 16 == 0)
			text += i > 0 ? "\"\n\"" : "\n\"";
		const char escape[] = {'\\', 'x', digits[image[i] >> 4], digits[image[i] & 0xF]};
		text.append(escape, sizeof escape);
	}
	return text + "\";\n\n";
}

// The text with CR LF for every LF, as the Windows program writes it.
inline std::string with_crlf(const std::string &text)
{
	std::string crlf;
	crlf.reserve(text.size() + text.size() / 16);
	for (char c : text) {
		if (c == '\n')
			crlf += '\r';
		crlf += c;
	}
	return crlf;
}

#endif
