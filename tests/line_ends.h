#ifndef DRV2H_LINE_ENDS_H
#define DRV2H_LINE_ENDS_H

#include <string>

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
